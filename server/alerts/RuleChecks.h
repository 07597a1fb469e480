#pragma once
// Each kind of rule judged at one moment, from the roll-ups and the alert counts
// (AlertCounts.h), and for the server's own checks from what the server knows of itself.
#include "AlertConfig.h"
#include "AlertState.h"
#include "storage/SqlConnection.h"

#include <cstdint>
#include <optional>

// What the server knows of itself when a round begins.
struct ServerFacts {
    // Since when its ingest has answered 503 to every report that came (nothing: it
    // stores, or no report came).
    std::optional<std::int64_t> refusingSince;
    // Free bytes where the database lies (nothing: not known).
    std::optional<std::uint64_t> diskFree;
};

// The rules that read the database; db null when the database is away. countsCurrent:
// CountsCurrent's answer for this round.
Condition Check(const Rule& rule, SqlConnection* db, bool countsCurrent, const ServerFacts& facts, std::int64_t nowMs);

// The version-worse comparison alone: the newest version with at least `machines`
// machines against the version before it with as many (natural order), chapter by chapter.
struct VersionDrop {
    std::string newer;
    std::string older;
    std::string chapter;  // where the newer one's drop is the worst against the older one's
    double newerDrop = 0;
    double olderDrop = 0;
};
std::optional<VersionDrop> WorstVersionDrop(SqlConnection& db, const std::string& game, std::int64_t machines);
