#pragma once
// The dashboard's roll-ups: per day, machine and game version (reports, the machine's
// latest facts), each machine's first day, the chapters each machine played per day, and
// sessions rebuilt from each machine's reports. Reports are folded in by id, a chunk per
// transaction, from where the last fold stopped (dashboard_state.folded_id), so each
// report is read once however often the dashboard asks.
//
// PostgreSQL gives out ids before their transactions commit, so a report with a lower id
// can become visible after one with a higher id. Every ingest transaction holds
// kIngestFence shared; the fold takes it exclusively for a moment to read the highest id
// below which every transaction has ended.
#include "storage/SqlConnection.h"

#include <cstdint>
#include <mutex>

// A report that follows the one before it from the same machine and game version by more
// than this starts a new session.
constexpr std::int64_t kSessionGapMs = 30 * 60 * 1000;

class Rollup {
public:
    // chunk: ids per transaction; SQLite takes no reports while one is folded.
    explicit Rollup(std::int64_t chunk = 5000) : chunk_(chunk) {}

    // Folds in every report stored before the call; returns how many ids it went over.
    // Safe from several threads and several servers at once. Throws DatabaseError.
    std::int64_t CatchUp(SqlConnection& db);

private:
    std::int64_t FoldChunk(SqlConnection& db, std::int64_t target);

    const std::int64_t chunk_;
    std::mutex mutex_;
};
