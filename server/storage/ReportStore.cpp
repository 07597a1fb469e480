#include "ReportStore.h"

#include "AdvisoryLocks.h"
#include "Migrations.h"
#include "ReportColumns.h"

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

// "INSERT INTO table (columns) VALUES (?, ...), (?, ...)": rows of count marks each.
std::string Insert(std::string_view table, std::string_view columns, std::size_t count, std::size_t rows)
{
    std::string row = "(";
    for (std::size_t i = 0; i < count; ++i) row += i == 0 ? "?" : ", ?";
    row += ")";
    std::string sql = "INSERT INTO " + std::string(table) + " (" + std::string(columns) + ") VALUES ";
    for (std::size_t i = 0; i < rows; ++i) sql += (i == 0 ? "" : ", ") + row;
    return sql;
}

std::string ReportColumnNames()
{
    std::string names;
    for (const ReportColumn& column : ReportColumns()) names += std::string(column.name) + ", ";
    return names + "raw_body";
}

constexpr std::string_view kRejectColumns = "received_at, reason, detail, raw_body";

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

ReportStore::ReportStore(const std::string& location) : db_(OpenSqlConnection(StoreOptions(location)))
{
    if (db_->Dialect() == SqlDialect::Sqlite) {
        // WAL: readers (a dashboard, a backup) never block the writer. synchronous=FULL
        // syncs the log at every commit, so a report answered 200 survives a power cut too;
        // NORMAL would sync only at checkpoints. Group commit makes that one sync per batch.
        db_->Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL");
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
}

void ReportStore::Check()
{
    InTransaction(*db_, SqlTransaction::Write, [] {});
}

void ReportStore::Store(const std::vector<Report>& reports, const std::vector<Reject>& rejects)
{
    // On PostgreSQL every storing transaction holds the fence shared (see dashboard/Rollup.h).
    const std::string fence = db_->Dialect() == SqlDialect::Postgres
        ? std::string("SELECT pg_advisory_xact_lock_shared(") + advisory_lock::kIngestFence + ")"
        : std::string();
    InTransaction(
        *db_, SqlTransaction::Write,
        [&] {
            StoreReports(reports);
            StoreRejects(rejects);
        },
        fence);
}

// SQLite inserts row by row through one kept statement (no round trips to save);
// PostgreSQL the whole batch in one statement, one round trip whatever its size.
void ReportStore::StoreReports(const std::vector<Report>& reports)
{
    if (reports.empty()) return;
    const std::size_t count = ReportColumns().size() + 1;
    const bool perRow = db_->Dialect() == SqlDialect::Sqlite;
    const std::string sql = Insert("reports", ReportColumnNames(), count, perRow ? 1 : reports.size());
    params_.clear();
    for (const Report& report : reports) {
        for (const ReportColumn& column : ReportColumns()) params_.push_back(column.value(report));
        params_.emplace_back(SqlBytes{report.rawBody});
        if (perRow) {
            db_->Query(sql, params_);
            params_.clear();
        }
    }
    if (!perRow) db_->Query(sql, params_, SqlReuse::Once);
    params_.clear();
}

void ReportStore::StoreRejects(const std::vector<Reject>& rejects)
{
    if (rejects.empty()) return;
    const bool perRow = db_->Dialect() == SqlDialect::Sqlite;
    const std::string sql = Insert("rejects", kRejectColumns, 4, perRow ? 1 : rejects.size());
    params_.clear();
    for (const Reject& reject : rejects) {
        params_.insert(params_.end(), {reject.receivedAtMs, reject.reason, reject.detail, SqlBytes{reject.rawBody}});
        if (perRow) {
            db_->Query(sql, params_);
            params_.clear();
        }
    }
    if (!perRow) db_->Query(sql, params_, SqlReuse::Once);
    params_.clear();
}
