#pragma once
// A history: what the checker does to the real server, step by step, made at random from a
// seed so that any run can be made again. Steps name machines, games and texts by their
// index in small pools, so that a history stays the same history when steps are taken out
// of it (the shrinking of a failing one).
#include "TestDatabase.h"

#include <cstdint>
#include <string>
#include <vector>

namespace history {

// One report of a machine (machine -1: a body without a hash).
struct Post {
    int machine = 0;
    int game = 0;
    int version = 0;
    int chapter = 0;
    int message = 0;
    int facts = 0;  // which of the machine's hardware variants it tells
    std::int64_t atMs = 0;  // History::before only: when it was received
};

enum class StepKind {
    Report,  // one report, answered before the next step
    Burst,  // several machines at once
    ForgetDuringBurst,  // machine forget of one machine while others report
    Clock,  // the server's clock moves (forward, or one day back)
    Restart,  // SIGTERM, then started again
    Kill,  // SIGKILL, then started again
    Forget,  // tallyserver machine forget --md5 (of the newest reporter when machine is -1)
    Expire,  // tallyserver expire --keep-days N, beside the server
    FolderOff,  // the servers restarted with --no-fold: reports wait unfolded
    FolderOn,  // restarted with their folder: the roll-ups catch up
    SecondServer,  // PostgreSQL: a second ingest server on the database starts or stops
    Check,  // every dashboard answer against the oracle
};

struct Step {
    StepKind kind = StepKind::Check;
    std::vector<Post> posts;  // Report: one; Burst and ForgetDuringBurst: several
    int machine = 0;  // Forget, ForgetDuringBurst: whose (-1: the newest reporter)
    std::int64_t clockMs = 0;  // Clock: how far (negative: back)
    int keepDays = 0;  // Expire
    int rangeSeed = 0;  // Check: which sub-range and version it asks besides the whole span
};

enum class Start {
    Fresh,  // an empty database
    PlainHashes,  // schema 3 with reports of plain hashes from days before (converted at start)
    PreviousSchema,  // the schema before this server's, with keyed reports not folded yet
};

struct History {
    std::uint64_t seed = 0;
    DatabaseKind database = DatabaseKind::Sqlite;
    int keepDays = 36500;
    Start start = Start::Fresh;
    std::vector<Post> before;  // Start other than Fresh: stored before the server starts
    std::int64_t startMs = 0;  // the server's clock at start
    std::vector<Step> steps;
};

// The pools the indexes point into.
constexpr int kMachines = 8;
extern const std::vector<std::string> kGames;  // "" (the plain route) first
extern const std::vector<std::string> kVersions;  // "" stands for a report without one
extern const std::vector<std::string> kChapters;  // "" for a report without one
extern const std::vector<std::string> kMessages;  // "" for a report without one
constexpr int kFactVariants = 3;

// The plug-in's hash of machine i (lower-case hex, as the plug-in writes it).
std::string Md5Of(int machine);
// The body the plug-in would post for it.
std::string BodyOf(const Post& post);

History Generate(std::uint64_t seed, DatabaseKind database);
// Every step on a line of its own, with its number, for a failure's message.
std::string Describe(const History& history);

}  // namespace history
