/*
 * Folds reports from a background thread in rounds: wait, make sure of the lock, convert old
 * reports, catch up, and once a day run retention. CatchUp fixes a target and calls FoldChunk
 * until nothing is left below it; the position is kept in fold_state, so a restart goes on from
 * there. The connection and holdsLock_ belong together: an error drops the connection, and opening
 * a new one clears the flag. The destructor reaches the thread through stopping_, guarded by
 * mutex_.
 */
#include "Folder.h"

#include "Clock.h"
#include "Fold.h"
#include "FoldState.h"
#include "Log.h"
#include "privacy/Expiry.h"
#include "privacy/KeyState.h"
#include "storage/AdvisoryLocks.h"

#include <algorithm>

namespace {

// Reports per transaction: large enough that a day's sets are rewritten seldom, small
// enough that SQLite's writer waits for a chunk no longer than for a few batches.
constexpr std::int64_t kChunk = 5000;
// How often a folder that catches up tells the log how far it is.
constexpr auto kLogEvery = std::chrono::seconds(10);

std::int64_t Latest(SqlConnection& db)
{
    return AsInteger(db.Query("SELECT coalesce(max(id), 0) FROM reports").at(0).at(0));
}

// How far this round folds: every id whose transaction has ended, and is converted.
std::int64_t Target(SqlConnection& db)
{
    // The lower of the two limits wins: with ids settled up to 900 but converted only up to 400,
    // the round stops at 400.
    std::int64_t target = SettledUpTo(db);
    if (const auto converted = ConvertedUpTo(db)) target = std::min(target, *converted);
    return target;
}

// One chunk towards target; how many ids it went over (0: there was nothing to fold).
std::int64_t FoldChunk(SqlConnection& db, std::int64_t target, std::int64_t chunk)
{
    std::int64_t done = 0;
    InTransaction(db, SqlTransaction::Write, [&] {
        // The position is read inside the write transaction that moves it, so two folds can't
        // start from the same id.
        const std::int64_t from = HoldFoldState(db);
        if (from >= target) return;
        const std::int64_t to = std::min(target, from + chunk);
        FoldReports(db, from, to);
        // Committed together with the roll-ups: after a failure both are rolled back, and the same
        // ids are folded again without counting twice. seen_id keeps the target for ReadProgress.
        db.Query("UPDATE fold_state SET folded_id = ?, seen_id = ?, folded_at = ?", {to, target, NowMillis()});
        done = to - from;
    });
    return done;
}

}  // namespace

std::int64_t CatchUp(SqlConnection& db, std::int64_t chunk, const std::function<bool(const FoldProgress&)>& onChunk)
{
    // Read once, so the loop ends even while new reports keep arriving; those wait for the next
    // call. With a chunk of 5000 and 12000 ids to fold, the steps are 5000, 5000, 2000 and then 0,
    // which ends it.
    const std::int64_t target = Target(db);
    std::int64_t folded = 0;
    for (;;) {
        const std::int64_t step = FoldChunk(db, target, chunk);
        if (step == 0) return folded;
        folded += step;
        if (onChunk && !onChunk(ReadProgress(db))) return folded;
    }
}

FoldProgress ReadProgress(SqlConnection& db)
{
    const auto row = db.Query("SELECT folded_id, seen_id FROM fold_state").at(0);
    FoldProgress progress;
    progress.folded = AsInteger(row[0]);
    // The highest stored id can fall when reports are deleted; the last target keeps latest from
    // falling with it.
    progress.latest = std::max(AsInteger(row[1]), Latest(db));
    return progress;
}

// The thread starts in the body, when every member it uses is built. key is kept as a reference
// and must outlive the folder.
Folder::Folder(std::string location, const MachineKey& key, int keepDays, std::chrono::milliseconds every)
    : location_(std::move(location)), key_(key), keepDays_(keepDays), every_(every)
{
    thread_ = std::thread([this] { Run(); });
}

Folder::~Folder()
{
    {
        // Set under the mutex, so that the thread can't miss the wake-up between testing stopping_
        // and going to sleep.
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

// Tries the lock without waiting and remembers success, because a session lock stays held as long
// as its connection. A server that doesn't get it asks again in the next round.
bool Folder::MayFold(SqlConnection& db)
{
    if (db.Dialect() != SqlDialect::Postgres || holdsLock_) return true;
    holdsLock_ = AsInteger(db.Query(std::string("SELECT CASE WHEN pg_try_advisory_lock(") + advisory_lock::kFolder
                                    + ") THEN 1 ELSE 0 END")
                               .at(0)
                               .at(0))
        != 0;
    if (holdsLock_) LogLine(LogLevel::Info, "roll-ups: this server folds them in");
    return holdsLock_;
}

void Folder::Run()
{
    std::unique_ptr<SqlConnection> db;
    bool failing = false;
    auto stopping = [this] {
        const std::lock_guard lock(mutex_);
        return stopping_;
    };
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            // True only when stopping; a timeout gives false and starts a round. The first round
            // also waits for every_.
            if (wake_.wait_for(lock, every_, [this] { return stopping_; })) return;
        }
        try {
            if (!db) {
                SqlOptions options;
                options.location = location_;
                options.purpose = "tallyserver folder";
                options.statementTimeout = std::chrono::seconds(120);
                // Its session holds the folder's lock: a connection made again would not.
                options.reconnect = false;
                db = OpenSqlConnection(options);
                // A new session holds no advisory lock, whatever the old one held.
                holdsLock_ = false;
            }
            if (!MayFold(*db)) continue;
            // A chunk is converted before stopping is asked, so a stop lets the chunk in hand
            // finish.
            while (ConvertChunk(*db, key_, kChunk) && !stopping()) {
                // SQLite: the ingest writer gets its turn between chunks.
                if (db->Dialect() == SqlDialect::Sqlite) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // Counted from the start of catching up, so a round shorter than kLogEvery logs no
            // progress.
            auto logged = std::chrono::steady_clock::now();
            const std::int64_t folded = CatchUp(*db, kChunk, [&](const FoldProgress& progress) {
                if (std::chrono::steady_clock::now() - logged >= kLogEvery) {
                    logged = std::chrono::steady_clock::now();
                    LogLine(LogLevel::Info,
                            "roll-ups: " + std::to_string(progress.folded) + " of " + std::to_string(progress.latest)
                                + " report ids folded in");
                }
                // SQLite: the ingest writer gets its turn between chunks.
                if (db->Dialect() == SqlDialect::Sqlite) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return !stopping();
            });
            if (folded > 100000)
                LogLine(LogLevel::Info, "roll-ups: caught up (" + Counted(folded, "report", "reports") + ")");
            // expiredOn_ lives only in memory and starts at 0, so a restarted server runs the pass
            // again. Retention waits as long as ConvertedUpTo still gives a limit.
            if (const std::int64_t today = NowMillis() / kDayMs;
                today != expiredOn_ && !stopping() && !ConvertedUpTo(*db)) {
                const Expired expired = ExpireBefore(*db, today - keepDays_, [&] { return !stopping(); });
                // Marked only after a whole pass: one that throws leaves the day open, and the
                // next round tries again.
                if (!stopping()) expiredOn_ = today;
                if (expired.days + expired.reports + expired.rejects > 0) {
                    LogLine(LogLevel::Info,
                            "retention: let go of the machines of " + Counted(expired.days, "day", "days") + ", "
                                + Counted(expired.machines, "machine", "machines") + ", "
                                + Counted(expired.reports, "report", "reports") + " older than "
                                + Counted(keepDays_, "day", "days"));
                }
                if (!expired.logEmptied) {
                    LogLine(LogLevel::Warning,
                            "retention: a reader kept SQLite's write-ahead log in use: it holds deleted rows' pages "
                            "as they were until SQLite writes over them");
                }
            }
            if (failing) LogLine(LogLevel::Info, "roll-ups: the database answers again");
            failing = false;
        } catch (const std::exception& error) {
            // A failure once, not every time while it lasts.
            if (!failing) LogLine(LogLevel::Error, std::string("roll-ups: ") + error.what());
            failing = true;
            // Closing the connection also gives up the session's lock, so another server can take
            // over; the next round opens a new one.
            db.reset();
        }
    }
}
