#include "ReportStore.h"

#include "AdvisoryLocks.h"
#include "Clock.h"
#include "Migrations.h"
#include "ReportColumns.h"
#include "privacy/KeyState.h"

#include <algorithm>
#include <set>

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
    // On PostgreSQL every storing transaction holds the fence shared (see rollup/Folder.h).
    const std::string fence = db_->Dialect() == SqlDialect::Postgres
        ? std::string("SELECT pg_advisory_xact_lock_shared(") + advisory_lock::kIngestFence + ")"
        : std::string();
    auto store = [&] {
        InTransaction(
            *db_, SqlTransaction::Write,
            [&] {
                StoreReports(reports);
                StoreRejects(rejects);
            },
            fence);
    };
    if (db_->Dialect() != SqlDialect::Postgres) return store();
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
    try {
        store();
    } catch (const DatabaseError& error) {
        // A report of a day without its partition (the clock jumped): the days are made and
        // the batch stored again, rather than refused.
        if (!NoPartition(error) || reports.empty()) throw;
        std::set<std::int64_t> days;
        for (const Report& report : reports) days.insert(report.receivedAtMs / kDayMs);
        for (const std::int64_t day : days) MakePartitions(day, day);
        store();
    }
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
