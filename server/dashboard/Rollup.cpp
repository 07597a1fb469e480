#include "Rollup.h"

#include "PostgresDatabase.h"

#include <algorithm>
#include <string>

namespace {

// The locale name without its code page: German_Germany.1252 -> German_Germany.
std::string LocaleName(SqlDialect dialect)
{
    const std::string position = dialect == SqlDialect::Sqlite ? "instr(locale, '.')" : "strpos(locale, '.')";
    return "CASE WHEN " + position + " > 0 THEN substr(locale, 1, " + position + " - 1) ELSE locale END";
}

// One row per day, game version and machine: its reports and the facts of its latest
// report (a fact that report lacks is taken from an earlier one).
std::string FoldMachineDays(SqlDialect dialect)
{
    auto latest = [](const char* column) {
        return std::string(column) + " = CASE WHEN excluded.last_at >= machine_days.last_at THEN coalesce(excluded."
            + column + ", machine_days." + column + ") ELSE coalesce(machine_days." + column + ", excluded." + column
            + ") END";
    };
    std::string sql = R"sql(
INSERT INTO machine_days (day, game_version, machine_hash, reports, last_at, os_name, os_bits, processor,
                          memory_bytes, screen_width, screen_height, windowed, locale, language)
SELECT day, v, m, n, received_at, os_name, os_bits, processor, memory_bytes, screen_width, screen_height, w, loc,
       language
FROM (SELECT day, v, m, received_at, os_name, os_bits, processor, memory_bytes, screen_width, screen_height, w, loc,
             language,
             count(*) OVER (PARTITION BY day, v, m) AS n,
             row_number() OVER (PARTITION BY day, v, m ORDER BY received_at DESC, id DESC) AS latest
      FROM (SELECT id, received_at / 86400000 AS day, coalesce(game_version, '') AS v, coalesce(machine_hash, '') AS m,
                   received_at, os_name, os_bits, processor, memory_bytes, screen_width, screen_height,
                   CASE WHEN windowed THEN 1 WHEN NOT windowed THEN 0 END AS w, )sql"
        + LocaleName(dialect) + R"sql( AS loc, language
            FROM reports WHERE id > ? AND id <= ?) batch) ranked
WHERE latest = 1
ON CONFLICT (day, game_version, machine_hash) DO UPDATE SET
    reports = machine_days.reports + excluded.reports,
    last_at = CASE WHEN excluded.last_at > machine_days.last_at THEN excluded.last_at ELSE machine_days.last_at END)sql";
    for (const char* column : {"os_name", "os_bits", "processor", "memory_bytes", "screen_width", "screen_height",
                               "windowed", "locale", "language"}) {
        sql += ",\n    " + latest(column);
    }
    return sql;
}

constexpr const char* kFoldFirstDays = R"sql(
INSERT INTO machine_first_days (machine_hash, first_day)
SELECT machine_hash, min(received_at / 86400000) FROM reports
WHERE id > ? AND id <= ? AND machine_hash IS NOT NULL AND machine_hash <> ''
GROUP BY machine_hash
ON CONFLICT (machine_hash) DO UPDATE SET first_day = excluded.first_day
WHERE excluded.first_day < machine_first_days.first_day)sql";

constexpr const char* kFoldChapterDays = R"sql(
INSERT INTO chapter_days (day, game_version, chapter, machine_hash)
SELECT DISTINCT received_at / 86400000, coalesce(game_version, ''), coalesce(chapter, ''), machine_hash FROM reports
WHERE id > ? AND id <= ? AND machine_hash IS NOT NULL AND machine_hash <> ''
ON CONFLICT DO NOTHING)sql";

// Sessions: within the chunk, each machine's reports in time order; a report more than
// the gap after the one before it (or after the end of the machine's last session, for
// its first report in the chunk) starts a new part. Part 0 continues the last session.
std::string FoldSessionParts()
{
    return R"sql(
INSERT INTO session_fold (machine_hash, game_version, part, start_at, end_at, reports)
SELECT m, v, part, min(t), max(t), count(*)
FROM (SELECT m, v, t, sum(starts) OVER (PARTITION BY m, v ORDER BY t, id ROWS UNBOUNDED PRECEDING) AS part
      FROM (SELECT m, v, t, id,
                   CASE WHEN before IS NULL OR t - before > )sql"
        + std::to_string(kSessionGapMs) + R"sql( THEN 1 ELSE 0 END AS starts
            FROM (SELECT m, v, t, id,
                         coalesce(lag(t) OVER (PARTITION BY m, v ORDER BY t, id),
                                  (SELECT s.end_at FROM sessions s WHERE s.machine_hash = m AND s.game_version = v
                                   ORDER BY s.start_at DESC LIMIT 1)) AS before
                  FROM (SELECT machine_hash AS m, coalesce(game_version, '') AS v, received_at AS t, id
                        FROM reports WHERE id > ? AND id <= ? AND machine_hash IS NOT NULL AND machine_hash <> '') batch
                 ) ordered
           ) marked
     ) parted
GROUP BY m, v, part)sql";
}

constexpr const char* kExtendSessions = R"sql(
UPDATE sessions SET
    end_at = CASE WHEN f.end_at > sessions.end_at THEN f.end_at ELSE sessions.end_at END,
    reports = sessions.reports + f.reports
FROM session_fold f
WHERE f.part = 0 AND sessions.machine_hash = f.machine_hash AND sessions.game_version = f.game_version
  AND sessions.start_at = (SELECT max(s.start_at) FROM sessions s
                           WHERE s.machine_hash = f.machine_hash AND s.game_version = f.game_version))sql";

constexpr const char* kNewSessions = R"sql(
INSERT INTO sessions (machine_hash, game_version, start_at, end_at, reports)
SELECT machine_hash, game_version, start_at, end_at, reports FROM session_fold WHERE part > 0)sql";

}  // namespace

std::int64_t Rollup::CatchUp(SqlConnection& db)
{
    const std::lock_guard lock(mutex_);
    std::int64_t target = 0;
    if (db.Dialect() == SqlDialect::Postgres) {
        InTransaction(db, [&] {
            db.Exec(std::string("SELECT pg_advisory_xact_lock(") + pg_lock::kIngestFence + ")");
            target = AsInteger(db.Query("SELECT coalesce(max(id), 0) FROM reports").at(0).at(0));
        });
    } else {
        // One writer at a time: every id up to the highest is committed.
        target = AsInteger(db.Query("SELECT coalesce(max(id), 0) FROM reports").at(0).at(0));
    }
    std::int64_t folded = 0;
    for (;;) {
        const std::int64_t step = FoldChunk(db, target);
        if (step == 0) return folded;
        folded += step;
    }
}

std::int64_t Rollup::FoldChunk(SqlConnection& db, std::int64_t target)
{
    const SqlDialect dialect = db.Dialect();
    std::int64_t done = 0;
    InTransaction(
        db,
        [&] {
            if (dialect == SqlDialect::Postgres) {
                db.Exec(std::string("SELECT pg_advisory_xact_lock(") + pg_lock::kRollup + ")");
            }
            const std::int64_t from = AsInteger(db.Query("SELECT folded_id FROM dashboard_state").at(0).at(0));
            if (from >= target) return;
            const std::int64_t to = std::min(target, from + chunk_);
            const std::vector<SqlValue> range = {from, to};
            db.Query(FoldMachineDays(dialect), range);
            db.Query(kFoldFirstDays, range);
            db.Query(kFoldChapterDays, range);
            db.Exec("DELETE FROM session_fold");
            db.Query(FoldSessionParts(), range);
            db.Exec(kExtendSessions);
            db.Exec(kNewSessions);
            db.Query("UPDATE dashboard_state SET folded_id = ?", {to});
            done = to - from;
        },
        dialect == SqlDialect::Sqlite ? "BEGIN IMMEDIATE" : "BEGIN");
    return done;
}
