/*
 * Writes batches of reports and rejects to PostgreSQL and brings its schema up to date, over one
 * libpq connection opened on demand. Migrate and Store run their statements inside InTransaction,
 * which begins, takes a shared advisory lock, then commits or rolls back. Statements obtain the
 * handle from Connection, and failures go through Fail, which drops a broken handle before
 * throwing. InTransaction reads that dropped handle as the sign that it may reconnect and begin
 * again.
 */
#include "PostgresDatabase.h"

#include "Migrations.h"

#include <chrono>
#include <deque>
#include <functional>

namespace {

std::int64_t NowMillis()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// libpq's messages span lines; a log line doesn't.
std::string OneLine(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (char& c : text) {
        if (c == '\n' || c == '\t') c = ' ';
    }
    return text;
}

// Parameters whose texts stay where they are put: the deque doesn't move its elements.
class ParameterList {
public:
    // Copies the text, so a temporary may be passed. The length stays 0 because libpq reads a
    // text-format value up to its NUL and ignores the length.
    void Text(std::string_view text)
    {
        texts_.emplace_back(text);
        values_.push_back(texts_.back().c_str());
        lengths_.push_back(0);
        formats_.push_back(0);
    }
    // Keeps only a pointer: the string must outlive the call that sends the list. Format 1 marks
    // it as binary, so the length counts and zero bytes pass through.
    void Bytes(const std::string& bytes)
    {
        values_.push_back(bytes.data());
        lengths_.push_back(static_cast<int>(bytes.size()));
        formats_.push_back(1);
    }
    // A null pointer among the values is how libpq is told SQL NULL.
    void Null()
    {
        values_.push_back(nullptr);
        lengths_.push_back(0);
        formats_.push_back(0);
    }
    // Also the $ number of the parameter added last, since PostgreSQL counts from 1.
    int Count() const { return static_cast<int>(values_.size()); }
    const char* const* Values() const { return values_.data(); }
    const int* Lengths() const { return lengths_.data(); }
    const int* Formats() const { return formats_.data(); }

private:
    std::deque<std::string> texts_;
    // This and the next two run in parallel, one entry per parameter; each adder must push to all
    // three.
    std::vector<const char*> values_;
    std::vector<int> lengths_;
    std::vector<int> formats_;
};

}  // namespace

PostgresDatabase::PostgresDatabase(std::string url) : url_(std::move(url))
{}

// The pointer is good only until a failure drops the connection, so callers ask again for each
// statement.
PGconn* PostgresDatabase::Connection()
{
    if (connection_ && PQstatus(connection_.get()) == CONNECTION_OK) return connection_.get();
    connection_.reset();
    // Defaults first: what the URL says wins over them.
    const char* keywords[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {"5", "tallyserver", url_.c_str(), nullptr};
    // The final 1 makes libpq expand dbname as a whole connection string instead of taking it for
    // a plain database name.
    connection_.reset(PQconnectdbParams(keywords, values, 1));
    if (!connection_ || PQstatus(connection_.get()) != CONNECTION_OK) {
        // Copied before the reset, because the message's memory belongs to the connection.
        const std::string message = connection_ ? OneLine(PQerrorMessage(connection_.get())) : "out of memory";
        connection_.reset();
        throw DatabaseError("PostgreSQL " + Name() + ": cannot connect: " + message);
    }
    // Notices ("relation already exists, skipping") are no news to anyone.
    PQsetNoticeProcessor(
        connection_.get(), [](void*, const char*) {}, nullptr);
    // A write that hangs (a lock held elsewhere) ends as a failure the server can answer.
    Result set(PQexec(connection_.get(), "SET statement_timeout = '15s'"));
    if (PQresultStatus(set.get()) != PGRES_COMMAND_OK) Fail("cannot set the statement timeout", set.get());
    return connection_.get();
}

void PostgresDatabase::Fail(const std::string& what, const PGresult* result)
{
    // A null result, as libpq gives when it can't even send, leaves this empty, and the
    // connection's own message is used.
    std::string message = result ? PQresultErrorMessage(result) : "";
    if (message.empty() && connection_) message = PQerrorMessage(connection_.get());
    // A broken connection is made again on next use.
    if (connection_ && PQstatus(connection_.get()) != CONNECTION_OK) connection_.reset();
    throw DatabaseError("PostgreSQL " + Name() + ": " + what + ": " + OneLine(message));
}

PostgresDatabase::Result PostgresDatabase::Exec(const std::string& sql)
{
    PGconn* connection = Connection();
    Result result(PQexec(connection, sql.c_str()));
    const auto status = PQresultStatus(result.get());
    // PQresultStatus reports a null result as a fatal error, so that case ends in Fail too.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) Fail("cannot run " + sql.substr(0, 40), result.get());
    return result;
}

void PostgresDatabase::InTransaction(const std::function<void()>& work)
{
    const bool wasConnected = connection_ != nullptr;
    // Held to the end of the transaction, in one round trip with BEGIN.
    const std::string begin = std::string("BEGIN; SELECT pg_advisory_xact_lock_shared(") + pg_lock::kIngestFence + ")";
    try {
        Exec(begin);
    } catch (const DatabaseError&) {
        // A connection that broke while idle (the database restarted since the last
        // batch) is found out here, before anything was sent: connect again, once.
        if (!wasConnected || connection_) throw;
        Exec(begin);
    }
    try {
        work();
        Exec("COMMIT");
    } catch (...) {
        if (connection_ && PQstatus(connection_.get()) == CONNECTION_OK) {
            // Sent directly and its result ignored: Exec could throw here and hide the error being
            // passed on.
            Result rollback(PQexec(connection_.get(), "ROLLBACK"));
        }
        throw;
    }
}

void PostgresDatabase::Migrate()
{
    InTransaction([&] {
        // Held to the end of the transaction: servers starting together migrate in turn.
        Exec(std::string("SELECT pg_advisory_xact_lock(") + pg_lock::kMigrations + ")");
        Exec("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, description TEXT NOT NULL, "
             "applied_at BIGINT NOT NULL)");
        // An empty table gives 0. Read after the lock is granted, so a server that waited sees the
        // versions the other one committed.
        const Result current = Exec("SELECT coalesce(max(version), 0) FROM schema_migrations");
        const int version = std::stoi(PQgetvalue(current.get(), 0, 0));
        const auto migrations = Migrations();
        // Relies on the list being non-empty with its highest version last.
        if (version > migrations.back().version) {
            throw SchemaTooNew("PostgreSQL " + Name() + " has schema version " + std::to_string(version)
                               + "; this server knows up to " + std::to_string(migrations.back().version));
        }
        for (const Migration& migration : migrations) {
            // With version 3 recorded, steps 1 to 3 are skipped and 4 is run. Each step and its
            // row commit together with the rest, so a failure leaves none of them applied.
            if (migration.version <= version) continue;
            Exec(std::string(migration.postgres));
            Exec("INSERT INTO schema_migrations (version, description, applied_at) VALUES ("
                 + std::to_string(migration.version) + ", '" + std::string(migration.description) + "', "
                 + std::to_string(NowMillis()) + ")");
        }
    });
}

// Reports and rejects share one transaction: either both are stored or neither.
void PostgresDatabase::Store(const std::vector<Report>& reports, const std::vector<Reject>& rejects)
{
    auto run = [&](const std::string& sql, const ParameterList& list) {
        PGconn* connection = Connection();
        // The null parameter types leave the server to infer each from the column it fills.
        Result result(PQexecParams(connection, sql.c_str(), list.Count(), nullptr, list.Values(), list.Lengths(),
                                   list.Formats(), 0));
        if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) Fail("cannot store", result.get());
    };
    InTransaction([&] {
        if (!reports.empty()) {
            // One statement for the batch: one round trip, whatever its size.
            std::string sql = "INSERT INTO reports (";
            for (const ReportColumn& column : ReportColumns()) sql += std::string(column.name) + ", ";
            sql += "raw_body) VALUES ";
            ParameterList list;
            for (const Report& report : reports) {
                // The count is 0 only before the first row, which therefore gets no comma.
                sql += list.Count() == 0 ? "(" : ", (";
                // Must walk the columns in the same order as the name list above, with raw_body
                // last.
                for (const ReportColumn& column : ReportColumns()) {
                    const ColumnValue value = column.value(report);
                    if (const auto* number = std::get_if<std::int64_t>(&value)) {
                        list.Text(std::to_string(*number));
                    } else if (const auto* flag = std::get_if<bool>(&value)) {
                        list.Text(*flag ? "true" : "false");
                    } else if (const auto* text = std::get_if<std::string_view>(&value)) {
                        list.Text(*text);
                    } else {
                        list.Null();
                    }
                    // Numbering runs on across rows: with two columns, two reports would give ($1,
                    // $2, $3), ($4, $5, $6).
                    sql += "$" + std::to_string(list.Count()) + ", ";
                }
                list.Bytes(report.rawBody);
                sql += "$" + std::to_string(list.Count()) + ")";
            }
            run(sql, list);
        }
        if (!rejects.empty()) {
            std::string sql = "INSERT INTO rejects (received_at, reason, detail, raw_body) VALUES ";
            ParameterList list;
            for (const Reject& reject : rejects) {
                // For the second reject the list holds 4 values, so first is 5 and the row reads
                // ($5, $6, $7, $8). The four values added below must keep the column order.
                const int first = list.Count() + 1;
                sql += (first == 1 ? "(" : ", (") + ("$" + std::to_string(first)) + ", $" + std::to_string(first + 1)
                    + ", $" + std::to_string(first + 2) + ", $" + std::to_string(first + 3) + ")";
                list.Text(std::to_string(reject.receivedAtMs));
                list.Text(reject.reason);
                list.Text(reject.detail);
                list.Bytes(reject.rawBody);
            }
            run(sql, list);
        }
    });
}

void PostgresDatabase::Check()
{
    // Connects if there is no live handle, and throws DatabaseError if the server can't be reached
    // or doesn't answer the query.
    Exec("SELECT 1");
}
