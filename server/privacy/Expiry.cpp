#include "Expiry.h"

#include "dashboard/AuditLog.h"

#include "Clock.h"
#include "dashboard/Filter.h"
#include "privacy/MachineForget.h"
#include "rollup/DaySets.h"
#include "rollup/FoldState.h"
#include "rollup/MachineSet.h"

#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace {

// Rows per delete: SQLite's write lock for some 60 ms at most (measured with 400-byte
// bodies, synchronous=FULL, secure_delete).
constexpr std::int64_t kChunk = 1000;
// SQLite pages given back per step: 30 to 65 ms of the write lock, commit included.
constexpr std::int64_t kVacuumPages = 500;
// PostgreSQL: how a partition's DROP waits for its lock (reports wait as long behind it).
constexpr const char* kDdlLockWait = "'500ms'";
constexpr int kDropAttempts = 3;
constexpr auto kDropPause = std::chrono::seconds(1);
constexpr const char* kLockNotAvailable = "55P03";

bool Going(const std::function<bool()>& goOn)
{
    return !goOn || goOn();
}

// Between chunks on SQLite, the ingest writer gets its turn.
void Yield(SqlConnection& db)
{
    if (db.Dialect() == SqlDialect::Sqlite) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// One day of one game: its hardware shares kept, the members of its sets let go.
void ExpireDay(SqlConnection& db, const std::string& game, std::int64_t day)
{
    InTransaction(db, SqlTransaction::Write, [&] {
        HoldFoldState(db);
        const auto active = db.Query("SELECT members FROM day_sets WHERE game = ? AND kind = ? AND version_id = ? AND "
                                     "day = ? AND item = 0 AND members IS NOT NULL",
                                     {game, static_cast<std::int64_t>(SetKind::Active), kAllVersions, day});
        if (!active.empty()) {
            const MachineSet machines = MachineSet::FromBytes(AsText(active[0][0]).value_or(""));
            std::map<std::pair<std::string, std::string>, std::int64_t> shares;
            for (const SqlRow& row : db.Query("SELECT facet, value, members FROM facet_sets WHERE game = ?", {game})) {
                const auto shared =
                    static_cast<std::int64_t>(machines.CountShared(MachineSet::FromBytes(AsText(row[2]).value_or(""))));
                if (shared > 0) shares[{AsText(row[0]).value_or(""), AsText(row[1]).value_or("")}] += shared;
            }
            for (const auto& [key, count] : shares) {
                db.Query("INSERT INTO day_facets (game, day, facet, value, machines) VALUES (?, ?, ?, ?, ?) "
                         "ON CONFLICT (game, day, facet, value) DO UPDATE SET machines = excluded.machines",
                         {game, day, key.first, key.second, count});
            }
        }
        // The day's new machines per version played that day: only their count can stay.
        const auto fresh = db.Query("SELECT members FROM day_sets WHERE game = ? AND kind = ? AND version_id = ? AND "
                                    "day = ? AND item = 0 AND members IS NOT NULL",
                                    {game, static_cast<std::int64_t>(SetKind::New), kAllVersions, day});
        if (!fresh.empty()) {
            const MachineSet news = MachineSet::FromBytes(AsText(fresh[0][0]).value_or(""));
            for (const SqlRow& row :
                 db.Query("SELECT version_id, members FROM day_sets WHERE game = ? AND kind = ? AND "
                          "version_id <> ? AND day = ? AND item = 0 AND members IS NOT NULL",
                          {game, static_cast<std::int64_t>(SetKind::Active), kAllVersions, day})) {
                const auto count =
                    static_cast<std::int64_t>(news.CountShared(MachineSet::FromBytes(AsText(row[1]).value_or(""))));
                if (count == 0) continue;
                db.Query("INSERT INTO day_sets (game, kind, version_id, day, item, machines, members) "
                         "VALUES (?, ?, ?, ?, 0, ?, NULL) ON CONFLICT (game, kind, version_id, day, item) "
                         "DO UPDATE SET machines = excluded.machines, members = NULL",
                         {game, static_cast<std::int64_t>(SetKind::New), row[0], day, count});
            }
        }
        db.Query("UPDATE day_sets SET members = NULL WHERE game = ? AND day = ? AND members IS NOT NULL", {game, day});
        db.Query("DELETE FROM machine_days WHERE game = ? AND day = ?", {game, day});
    });
}

// Machines last seen before the cut: their rows and places in the facet sets, a chunk of
// machines per transaction; then the sessions that started before it, a range of machine
// numbers per transaction. False when goOn ended it early (the next pass goes on).
bool ExpireMachines(SqlConnection& db, const std::string& game, std::int64_t cutMs, Expired& expired,
                    const std::function<bool()>& goOn)
{
    for (std::int64_t after = 0;;) {
        std::int64_t step = 0;
        InTransaction(db, SqlTransaction::Write, [&] {
            HoldFoldState(db);
            std::map<std::int64_t, std::vector<std::uint32_t>> byBlock;
            for (const SqlRow& row : db.Query("SELECT id FROM machines WHERE game = ? AND last_at < ? AND id > ? "
                                              "ORDER BY id LIMIT ?",
                                              {game, cutMs, after, kChunk})) {
                after = AsInteger(row[0]);
                byBlock[after >> kFacetBlockBits].push_back(static_cast<std::uint32_t>(after));
                ++step;
            }
            for (const auto& [block, members] : byBlock) RemoveFromFacetSets(db, game, block, members);
            db.Query("DELETE FROM machines WHERE game = ? AND last_at < ? AND id <= ?", {game, cutMs, after});
        });
        expired.machines += step;
        if (step < kChunk) break;
        if (!Going(goOn)) return false;
        Yield(db);
    }
    const std::int64_t highest = AsInteger(
        db.Query("SELECT coalesce(max(machine_id), 0) FROM sessions WHERE game = ? AND start_at < ?", {game, cutMs})
            .at(0)
            .at(0));
    for (std::int64_t from = 0; from < highest; from += kChunk) {
        InTransaction(db, SqlTransaction::Write, [&] {
            HoldFoldState(db);
            const std::vector<SqlParam> where = {game, from, from + kChunk, cutMs};
            const std::string range = " FROM sessions WHERE game = ? AND machine_id > ? AND machine_id <= ? AND "
                                      "start_at < ?";
            expired.sessions += AsInteger(db.Query("SELECT count(*)" + range, where).at(0).at(0));
            db.Query("DELETE" + range, where);
        });
        if (!Going(goOn)) return false;
        Yield(db);
    }
    return true;
}

// Rows of a table before the cut, a chunk per transaction; how many.
std::int64_t DeleteInChunks(SqlConnection& db, const std::string& table, std::int64_t cutMs, std::int64_t upToId,
                            const std::function<bool()>& goOn)
{
    std::int64_t deleted = 0;
    const std::string select = "SELECT id, received_at FROM " + table
        + " WHERE received_at < ? AND id <= ? "
          "ORDER BY received_at LIMIT ?";
    const std::string remove = "DELETE FROM " + table + " WHERE id = ? AND received_at = ?";
    for (;;) {
        std::int64_t step = 0;
        InTransaction(db, SqlTransaction::Write, [&] {
            for (const SqlRow& row : db.Query(select, {cutMs, upToId, kChunk})) {
                db.Query(remove, {row[0], row[1]});
                ++step;
            }
        });
        deleted += step;
        if (step < kChunk || !Going(goOn)) return deleted;
        Yield(db);
    }
}

// A partition dropped: DROP waits for a lock on all of reports, and every COPY waits
// behind it, so a long reader (an export, pg_dump) would hold up ingest. A short wait at a
// time, a few times; false when the reader stayed (its rows then go in chunks, and the
// table in a later pass).
bool DropUnderLockTimeout(SqlConnection& db, const std::string& name)
{
    for (int attempt = 0; attempt < kDropAttempts; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(kDropPause);
        try {
            InTransaction(db, SqlTransaction::Write, [&] {
                db.Exec(std::string("SET LOCAL lock_timeout = ") + kDdlLockWait);
                // The name comes from the catalogue, and is quoted all the same.
                db.Exec("DROP TABLE \"" + name + "\"");
            });
            return true;
        } catch (const DatabaseError& error) {
            if (error.SqlState() != kLockNotAvailable) throw;
        }
    }
    return false;
}

// PostgreSQL: the day partitions of reports wholly before the cut and folded, dropped.
std::int64_t DropPartitions(SqlConnection& db, std::int64_t firstKeptDay, std::int64_t folded, std::int64_t& reports)
{
    std::int64_t dropped = 0;
    const auto partitions = db.Query("SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid "
                                     "WHERE i.inhparent = 'reports'::regclass ORDER BY 1");
    for (const SqlRow& row : partitions) {
        const std::string name = AsText(row[0]).value_or("");
        // reports_YYYYMMDD, the day it holds.
        if (name.size() != 16 || !name.starts_with("reports_")) continue;
        const auto day = ParseDay(name.substr(8, 4) + "-" + name.substr(12, 2) + "-" + name.substr(14, 2));
        if (!day || *day >= firstKeptDay) continue;
        // The name comes from the catalogue, and is quoted all the same.
        const auto held = db.Query("SELECT count(*), coalesce(max(id), 0) FROM " + std::string("\"") + name + "\"");
        if (AsInteger(held.at(0)[1]) > folded) continue;
        if (!DropUnderLockTimeout(db, name)) continue;
        reports += AsInteger(held.at(0)[0]);
        ++dropped;
    }
    return dropped;
}

// SQLite: free pages given back in steps (when the file was made with auto_vacuum).
std::int64_t GiveBackPages(SqlConnection& db, const std::function<bool()>& goOn)
{
    if (AsInteger(db.Query("PRAGMA auto_vacuum").at(0).at(0)) != 2) return 0;
    std::int64_t freed = 0;
    for (;;) {
        const std::int64_t free = AsInteger(db.Query("PRAGMA freelist_count").at(0).at(0));
        if (free == 0 || !Going(goOn)) return freed;
        const std::int64_t step = std::min(free, kVacuumPages);
        InTransaction(db, SqlTransaction::Write,
                      [&] { db.Exec("PRAGMA incremental_vacuum(" + std::to_string(step) + ")"); });
        freed += step;
        Yield(db);
    }
}

}  // namespace

Expired ExpireBefore(SqlConnection& db, std::int64_t firstKeptDay, const std::function<bool()>& goOn)
{
    Expired expired;
    const bool postgres = db.Dialect() == SqlDialect::Postgres;
    // A day with reports not folded yet keeps its members and machines until they are: a
    // fold adds to the day's sets and to its machines' rows.
    const std::int64_t folded = AsInteger(db.Query("SELECT folded_id FROM fold_state").at(0).at(0));
    const auto pending = db.Query("SELECT received_at FROM reports WHERE id > ? ORDER BY id LIMIT 1", {folded});
    if (!pending.empty()) firstKeptDay = std::min(firstKeptDay, AsInteger(pending[0][0]) / kDayMs);
    const std::int64_t cutMs = firstKeptDay * kDayMs;
    expired.keptFrom = firstKeptDay;
    std::vector<std::pair<std::string, std::int64_t>> days;
    for (const SqlRow& row : db.Query("SELECT DISTINCT game, day FROM day_sets WHERE day < ? AND members IS NOT NULL "
                                      "ORDER BY 1, 2",
                                      {firstKeptDay})) {
        days.emplace_back(AsText(row[0]).value_or(""), AsInteger(row[1]));
    }
    for (const auto& [game, day] : days) {
        if (!Going(goOn)) return expired;
        ExpireDay(db, game, day);
        ++expired.days;
        Yield(db);
    }
    // Days with nothing left in sets can still hold a machine's days (a set emptied by forget).
    InTransaction(db, SqlTransaction::Write, [&] {
        HoldFoldState(db);
        db.Query("DELETE FROM machine_days WHERE day < ?", {firstKeptDay});
    });
    // A machine's row says when it was last seen as far as the fold has come: with reports
    // still to fold (newer ones of its, perhaps), machines wait for a pass after the fold.
    std::set<std::string> games;
    if (pending.empty()) {
        for (const SqlRow& row : db.Query("SELECT DISTINCT game FROM machines"))
            games.insert(AsText(row[0]).value_or(""));
    }
    for (const std::string& game : games) {
        if (!ExpireMachines(db, game, cutMs, expired, goOn)) return expired;
    }

    // Raw reports: folded ones only, so that every day's numbers are in before they go.
    if (postgres) expired.partitions = DropPartitions(db, firstKeptDay, folded, expired.reports);
    if (Going(goOn)) expired.reports += DeleteInChunks(db, "reports", cutMs, folded, goOn);
    if (Going(goOn)) {
        expired.rejects += DeleteInChunks(db, "rejects", cutMs, std::numeric_limits<std::int64_t>::max(), goOn);
    }
    if (Going(goOn)) expired.auditEntries = ExpireAudit(db, cutMs);
    // A longer window later brings no expired members back.
    db.Query("UPDATE expiry_state SET kept_from = CASE WHEN kept_from > ? THEN kept_from ELSE ? END, expired_at = ?",
             {firstKeptDay, firstKeptDay, NowMillis()});
    if (!postgres) {
        expired.pagesFreed = GiveBackPages(db, goOn);
        expired.logEmptied = DropOldPageCopies(db);
    }
    return expired;
}
