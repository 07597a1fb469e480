#include "ReportStore.h"

#include "AdvisoryLocks.h"
#include "Clock.h"
#include "Migrations.h"
#include "ReportColumns.h"
#include "privacy/KeyState.h"

#include "Log.h"

#include <openssl/rand.h>

#include <algorithm>
#include <set>
#include <thread>

namespace {

SqlOptions StoreOptions(const std::string& location)
{
    SqlOptions options;
    options.location = location;
    options.create = true;
    // Another process holding the file for a moment (a backup) is waited for, not failed
    // at once.
    options.lockWait = std::chrono::seconds(5);
    // A write that hangs (a lock held elsewhere) ends as a failure the server can answer.
    options.statementTimeout = std::chrono::seconds(15);
    return options;
}

// The typed columns, then the body.
const std::vector<std::string_view>& ReportColumnNames()
{
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> list;
        for (const ReportColumn& column : ReportColumns()) list.push_back(column.name);
        list.push_back("raw_body");
        return list;
    }();
    return names;
}

// PostgreSQL: partitions are made this many days ahead, and again when fewer are left
// than half of that.
constexpr std::int64_t kDaysAhead = 8;

// PostgreSQL's refusal of a row that no partition takes.
bool NoPartition(const DatabaseError& error)
{
    return error.SqlState() == "23514" && std::string_view(error.what()).find("no partition") != std::string_view::npos;
}

// The schema steps failed for a privilege the role lacks: which one, on what, and the
// statement that gives it. PostgreSQL 15 and later let only the database's owner create
// in its schema public.
std::string PrivilegeAdvice(SqlConnection& db, const DatabaseError& error)
{
    const std::string failed = error.what();
    std::vector<SqlRow> rows;
    try {
        rows = db.Query("SELECT current_user, current_database(), current_schema(), "
                        "has_schema_privilege(current_schema(), 'CREATE'), "
                        "format('GRANT CREATE ON SCHEMA %I TO %I', current_schema(), current_user), "
                        "format('ALTER DATABASE %I OWNER TO %I', current_database(), current_user)");
    } catch (const DatabaseError&) {
        return failed;
    }
    const SqlRow& row = rows.at(0);
    const std::string role = AsText(row[0]).value_or("?");
    const std::string database = AsText(row[1]).value_or("?");
    if (IsNull(row[2]) || AsInteger(row[3]) != 0) {
        return failed + "; the role " + role + " lacks a privilege on the server's tables: make it the owner of "
            + "database " + database + " and of the tables in it (see \"With PostgreSQL\" in the guide)";
    }
    return failed + "; the role " + role + " lacks the CREATE privilege on schema " + *AsText(row[2]) + " of database "
        + database + ", which the server needs for its tables; as a superuser, run in database " + database + ": "
        + *AsText(row[4]) + "; (or make " + role + " the database's owner: " + *AsText(row[5]) + ";)";
}

// 128 random bits in hex: a batch's own name among every server's batches.
std::string BatchToken()
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw DatabaseError("no random bytes for a batch token");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char byte : bytes) {
        token += kHex[byte >> 4];
        token += kHex[byte & 15];
    }
    return token;
}

}  // namespace

ReportStore::ReportStore(const std::string& location, const MachineKey* key)
    : db_(OpenSqlConnection(StoreOptions(location))), key_(key)
{
    if (db_->Dialect() == SqlDialect::Sqlite) {
        // WAL: readers (a dashboard, a backup) never block the writer. synchronous=FULL
        // syncs the log at every commit, so a report answered 200 survives a power cut too;
        // NORMAL would sync only at checkpoints. Group commit makes that one sync per batch.
        // auto_vacuum (taken by a new file only): expiry gives freed pages back in steps.
        db_->Exec("PRAGMA auto_vacuum=INCREMENTAL; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL");
    }
}

void ReportStore::Migrate()
{
    try {
        ::Migrate(*db_);
    } catch (const DatabaseError& error) {
        if (error.SqlState() != "42501") throw;
        throw DatabaseError(PrivilegeAdvice(*db_, error), error.Failure(), error.SqlState(), error.Statement());
    }
    if (key_ != nullptr) CheckMachineKey(*db_, *key_);
    if (db_->Dialect() == SqlDialect::Postgres) {
        const std::int64_t today = NowMillis() / kDayMs;
        MakePartitions(today - 1, today + kDaysAhead);
        partitionsUntil_ = today + kDaysAhead;
    }
}

void ReportStore::MakePartitions(std::int64_t first, std::int64_t last)
{
    if (db_->Dialect() != SqlDialect::Postgres) return;
    // Attaching waits for other changes of reports' schema (a partition dropped): not long.
    InTransaction(*db_, SqlTransaction::Write, [&] {
        db_->Exec("SET LOCAL lock_timeout = '2s'");
        db_->Query(
            "SELECT count(tally_report_partition(day)) FROM generate_series(CAST(? AS BIGINT), CAST(? AS BIGINT)) day",
            {first, last});
    });
}

void ReportStore::Check()
{
    InTransaction(*db_, SqlTransaction::Write, [] {});
}

void ReportStore::Store(const std::vector<Report>& reports, const std::vector<Reject>& rejects)
{
    if (db_->Dialect() != SqlDialect::Postgres) {
        InTransaction(*db_, SqlTransaction::Write, [&] {
            StoreReports(reports);
            StoreRejects(rejects);
        });
        return;
    }
    const std::int64_t today = NowMillis() / kDayMs;
    if (partitionsUntil_ < today + kDaysAhead / 2) {
        try {
            MakePartitions(today - 1, today + kDaysAhead);
            partitionsUntil_ = today + kDaysAhead;
        } catch (const DatabaseError&) {
            // Days ahead can wait for the next batch; this one goes on (a missing day is made
            // below).
        }
    }
    const std::string token = BatchToken();
    try {
        StoreUnder(token, reports, rejects);
        return;
    } catch (const DatabaseError& error) {
        if (error.Failure() != DatabaseFailure::ConnectionLost) throw;
        LogLine(LogLevel::Warning,
                "the connection broke while " + Counted(reports.size() + rejects.size(), "report was", "reports were")
                    + " being stored (" + error.what() + "): asking the database whether they were");
    }
    const auto giveUp = std::chrono::steady_clock::now() + kLearnOutcomeWithin;
    for (;;) {
        try {
            const bool now = StoreUnder(token, reports, rejects);
            LogLine(LogLevel::Info, now ? "they had not been stored: stored now" : "they had been stored");
            return;
        } catch (const DatabaseError& error) {
            if (!WillPass(error) || std::chrono::steady_clock::now() >= giveUp) {
                throw DatabaseError("whether the batch was stored is unknown, the database unreachable since: "
                                        + std::string(error.what()),
                                    error.Failure(), error.SqlState(), error.Statement());
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

bool ReportStore::StoreUnder(const std::string& token, const std::vector<Report>& reports,
                             const std::vector<Reject>& rejects)
{
    // Every storing transaction holds the fence shared (see rollup/Folder.h), and writes its
    // token in the round trip of its BEGIN. The token is the server's own hex digits.
    const std::string begin = std::string("SELECT pg_advisory_xact_lock_shared(") + advisory_lock::kIngestFence
        + "); INSERT INTO ingest_batches (token, stored_at) VALUES ('" + token + "', " + std::to_string(NowMillis())
        + ")";
    auto store = [&] {
        InTransaction(
            *db_, SqlTransaction::Write,
            [&] {
                PruneTokens();
                StoreReports(reports);
                StoreRejects(rejects);
            },
            begin);
    };
    try {
        store();
    } catch (const DatabaseError& error) {
        if (error.SqlState() == "23505" && error.Statement() == "BEGIN; " + begin) {
            // The token is there: a transaction before this one stored the batch (this one
            // was rolled back by InTransaction).
            return false;
        }
        // A report of a day without its partition (the clock jumped): the days are made and
        // the batch stored again, rather than refused.
        if (!NoPartition(error) || reports.empty()) throw;
        std::set<std::int64_t> days;
        for (const Report& report : reports) days.insert(report.receivedAtMs / kDayMs);
        for (const std::int64_t day : days) MakePartitions(day, day);
        store();
    }
    return true;
}

void ReportStore::PruneTokens()
{
    // Once a minute, tokens far older than any outcome still asked about; rows another
    // writer is deleting are left to it rather than waited for.
    const std::int64_t now = NowMillis();
    if (now - tokensPrunedAt_ < 60'000) return;
    tokensPrunedAt_ = now;
    db_->Query("DELETE FROM ingest_batches WHERE token IN (SELECT token FROM ingest_batches WHERE stored_at < ? "
               "LIMIT 100000 FOR UPDATE SKIP LOCKED)",
               {now - 600'000});
}

void ReportStore::StoreReports(const std::vector<Report>& reports)
{
    params_.clear();
    for (const Report& report : reports) {
        for (const ReportColumn& column : ReportColumns()) params_.push_back(column.value(report));
        params_.emplace_back(SqlBytes{report.rawBody});
    }
    db_->InsertRows("reports", ReportColumnNames(), params_);
    params_.clear();
}

void ReportStore::StoreRejects(const std::vector<Reject>& rejects)
{
    static constexpr std::string_view kRejectColumns[] = {"received_at", "reason", "detail", "raw_body"};
    params_.clear();
    for (const Reject& reject : rejects) {
        params_.insert(params_.end(), {reject.receivedAtMs, reject.reason, reject.detail, SqlBytes{reject.rawBody}});
    }
    db_->InsertRows("rejects", kRejectColumns, params_);
    params_.clear();
}
