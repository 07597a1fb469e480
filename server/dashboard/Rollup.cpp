#include "Rollup.h"

#include "storage/AdvisoryLocks.h"

#include <algorithm>
#include <string>

namespace {

// The locale name without its code page: German_Germany.1252 -> German_Germany.
std::string LocaleName(SqlDialect dialect)
{
    const std::string position = dialect == SqlDialect::Sqlite ? "instr(locale, '.')" : "strpos(locale, '.')";
    return "CASE WHEN " + position + " > 0 THEN substr(locale, 1, " + position + " - 1) ELSE locale END";
}

// The chunk's reports with the number of their machine (0 for none): every fold after
// FoldMachines (which numbers the new machines) reads them so.
constexpr const char* kBatch = R"sql(
(SELECT r.id, r.received_at, r.received_at / 86400000 AS day, coalesce(m.id, 0) AS machine_id,
        coalesce(r.game_version, '') AS game_version, coalesce(r.chapter, '') AS chapter
 FROM reports r LEFT JOIN machines m ON m.machine_hash = r.machine_hash
 WHERE r.id > ? AND r.id <= ?) batch)sql";

// The maker of a processor, from its brand text.
constexpr const char* kProcessorMaker = R"sql(
       CASE WHEN processor IS NULL OR processor = '' THEN NULL
            WHEN upper(processor) LIKE '%INTEL%' THEN 'Intel'
            WHEN upper(processor) LIKE '%AMD%' THEN 'AMD'
            WHEN upper(processor) LIKE '%VIA%' OR upper(processor) LIKE '%CENTAUR%'
              OR upper(processor) LIKE '%ZHAOXIN%' THEN 'VIA / Zhaoxin'
            WHEN upper(processor) LIKE '%SNAPDRAGON%' OR upper(processor) LIKE '%QUALCOMM%' THEN 'Qualcomm'
            ELSE 'other' END)sql";

// Each machine: its number, its first day, and the facts of its latest report (a fact
// that report lacks is taken from an earlier one); the processor as its model (the
// brand text without (R) and (TM)) and its maker.
std::string FoldMachines(SqlDialect dialect)
{
    auto latest = [](const char* column) {
        return std::string(column) + " = CASE WHEN excluded.last_at >= machines.last_at THEN coalesce(excluded."
            + column + ", machines." + column + ") ELSE coalesce(machines." + column + ", excluded." + column + ") END";
    };
    std::string sql = std::string(R"sql(
INSERT INTO machines (machine_hash, first_day, last_at, os_name, os_bits, processor, processor_maker, memory_bytes,
                      screen_width, screen_height, windowed, locale, language)
SELECT machine_hash, first_day, received_at, os_name, os_bits, model, )sql")
        + kProcessorMaker + R"sql(, memory_bytes, screen_width, screen_height, w, loc, language
FROM (SELECT machine_hash, received_at, os_name, os_bits, processor, memory_bytes, screen_width, screen_height,
             nullif(trim(replace(replace(replace(processor, '(R)', ''), '(TM)', ''), '  ', ' ')), '') AS model,
             CASE WHEN windowed THEN 1 WHEN NOT windowed THEN 0 END AS w, )sql"
        + LocaleName(dialect) + R"sql( AS loc, language,
             min(received_at / 86400000) OVER (PARTITION BY machine_hash) AS first_day,
             row_number() OVER (PARTITION BY machine_hash ORDER BY received_at DESC, id DESC) AS latest
      FROM reports
      WHERE id > ? AND id <= ? AND machine_hash IS NOT NULL AND machine_hash <> '') ranked
WHERE latest = 1
ON CONFLICT (machine_hash) DO UPDATE SET
    first_day = CASE WHEN excluded.first_day < machines.first_day THEN excluded.first_day ELSE machines.first_day END,
    last_at = CASE WHEN excluded.last_at > machines.last_at THEN excluded.last_at ELSE machines.last_at END)sql";
    for (const char* column : {"os_name", "os_bits", "processor", "processor_maker", "memory_bytes", "screen_width",
                               "screen_height", "windowed", "locale", "language"}) {
        sql += ",\n    " + latest(column);
    }
    return sql;
}

// One row per day, machine and game version: its reports and the time of the last.
std::string FoldMachineDays()
{
    return std::string(R"sql(
INSERT INTO machine_days (day, machine_id, game_version, reports, last_at)
SELECT day, machine_id, game_version, count(*), max(received_at) FROM )sql")
        + kBatch + R"sql(
WHERE true
GROUP BY day, machine_id, game_version
ON CONFLICT (day, machine_id, game_version) DO UPDATE SET
    reports = machine_days.reports + excluded.reports,
    last_at = CASE WHEN excluded.last_at > machine_days.last_at THEN excluded.last_at ELSE machine_days.last_at END)sql";
}

constexpr const char* kFoldChapters = R"sql(
INSERT INTO chapters (chapter)
SELECT DISTINCT coalesce(chapter, '') FROM reports WHERE id > ? AND id <= ?
ON CONFLICT DO NOTHING)sql";

std::string FoldChapterDays()
{
    return std::string(R"sql(
INSERT INTO chapter_days (day, chapter_id, machine_id, game_version)
SELECT DISTINCT batch.day, c.id, batch.machine_id, batch.game_version FROM )sql")
        + kBatch + R"sql(
JOIN chapters c ON c.chapter = batch.chapter
WHERE batch.machine_id <> 0
ON CONFLICT DO NOTHING)sql";
}

// Sessions: within the chunk, each machine's reports in time order; a report more than
// the gap after the one before it (or after the end of the machine's last session, for
// its first report in the chunk) starts a new part. Part 0 continues the last session.
std::string FoldSessionParts()
{
    return std::string(R"sql(
INSERT INTO session_fold (machine_id, game_version, part, start_at, end_at, reports)
SELECT machine_id, game_version, part, min(received_at), max(received_at), count(*)
FROM (SELECT machine_id, game_version, received_at,
             sum(starts) OVER (PARTITION BY machine_id, game_version ORDER BY received_at, id
                               ROWS UNBOUNDED PRECEDING) AS part
      FROM (SELECT machine_id, game_version, received_at, id,
                   CASE WHEN before IS NULL OR received_at - before > )sql")
        + std::to_string(kSessionGapMs) + R"sql( THEN 1 ELSE 0 END AS starts
            FROM (SELECT machine_id, game_version, received_at, id,
                         coalesce(lag(received_at) OVER (PARTITION BY machine_id, game_version
                                                         ORDER BY received_at, id),
                                  (SELECT s.end_at FROM sessions s
                                   WHERE s.machine_id = batch.machine_id AND s.game_version = batch.game_version
                                   ORDER BY s.start_at DESC LIMIT 1)) AS before
                  FROM )sql"
        + kBatch + R"sql(
                  WHERE machine_id <> 0) ordered
           ) marked
     ) parted
GROUP BY machine_id, game_version, part)sql";
}

constexpr const char* kExtendSessions = R"sql(
UPDATE sessions SET
    end_at = CASE WHEN f.end_at > sessions.end_at THEN f.end_at ELSE sessions.end_at END,
    reports = sessions.reports + f.reports
FROM session_fold f
WHERE f.part = 0 AND sessions.machine_id = f.machine_id AND sessions.game_version = f.game_version
  AND sessions.start_at = (SELECT max(s.start_at) FROM sessions s
                           WHERE s.machine_id = f.machine_id AND s.game_version = f.game_version))sql";

constexpr const char* kNewSessions = R"sql(
INSERT INTO sessions (machine_id, game_version, start_at, end_at, reports)
SELECT machine_id, game_version, start_at, end_at, reports FROM session_fold WHERE part > 0)sql";

}  // namespace

std::int64_t Rollup::CatchUp(SqlConnection& db)
{
    const std::lock_guard lock(mutex_);
    std::int64_t target = 0;
    const auto highest = [&] { target = AsInteger(db.Query("SELECT coalesce(max(id), 0) FROM reports").at(0).at(0)); };
    if (db.Dialect() == SqlDialect::Postgres) {
        // The fence, taken exclusively for a moment: every storing transaction has ended.
        InTransaction(db, SqlTransaction::Read, highest,
                      std::string("SELECT pg_advisory_xact_lock(") + advisory_lock::kIngestFence + ")");
    } else {
        // One writer at a time: every id up to the highest is committed.
        highest();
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
    const std::string turn = dialect == SqlDialect::Postgres
        ? std::string("SELECT pg_advisory_xact_lock(") + advisory_lock::kRollup + ")"
        : std::string();
    InTransaction(
        db, SqlTransaction::Write,
        [&] {
            const std::int64_t from = AsInteger(db.Query("SELECT folded_id FROM dashboard_state").at(0).at(0));
            if (from >= target) return;
            const std::int64_t to = std::min(target, from + chunk_);
            const std::vector<SqlParam> range = {from, to};
            db.Query(FoldMachines(dialect), range);
            db.Query(FoldMachineDays(), range);
            db.Query(kFoldChapters, range);
            db.Query(FoldChapterDays(), range);
            db.Exec("DELETE FROM session_fold");
            db.Query(FoldSessionParts(), range);
            db.Exec(kExtendSessions);
            db.Exec(kNewSessions);
            db.Query("UPDATE dashboard_state SET folded_id = ?", {to});
            done = to - from;
        },
        turn);
    return done;
}
