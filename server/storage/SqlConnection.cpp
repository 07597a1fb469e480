#include "SqlConnection.h"

#include "Database.h"
#include "DatabaseHandles.h"

#include <charconv>
#include <cstdlib>
#include <exception>

namespace {

std::string OneLine(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (char& c : text) {
        if (c == '\n' || c == '\t') c = ' ';
    }
    return text;
}

class SqliteConnection final : public SqlConnection {
public:
    explicit SqliteConnection(std::string path) : path_(std::move(path))
    {
        sqlite3* db = nullptr;
        // The server has made the file and its tables: never create an empty one here.
        const int opened = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        db_.reset(db);
        if (opened != SQLITE_OK) Fail("cannot open");
        // The ingest writer holds the write lock for a batch at a time.
        sqlite3_busy_timeout(db_.get(), 10000);
    }

    SqlDialect Dialect() const override { return SqlDialect::Sqlite; }

    std::vector<SqlRow> Query(std::string_view sql, const std::vector<SqlValue>& params) override
    {
        std::vector<SqlRow> rows;
        QueryEach(sql, params, [&rows](const SqlRow& row) { rows.push_back(row); });
        return rows;
    }

    void QueryEach(std::string_view sql, const std::vector<SqlValue>& params,
                   const std::function<void(const SqlRow&)>& onRow) override
    {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
            Fail("cannot prepare " + std::string(sql.substr(0, 60)));
        }
        const UniqueSqliteStatement statement(raw);
        int index = 1;
        for (const SqlValue& param : params) {
            if (const auto* number = std::get_if<std::int64_t>(&param)) {
                sqlite3_bind_int64(raw, index, *number);
            } else if (const auto* real = std::get_if<double>(&param)) {
                sqlite3_bind_double(raw, index, *real);
            } else if (const auto* text = std::get_if<std::string>(&param)) {
                sqlite3_bind_text64(raw, index, text->data(), text->size(), SQLITE_STATIC, SQLITE_UTF8);
            } else {
                sqlite3_bind_null(raw, index);
            }
            ++index;
        }
        const int columns = sqlite3_column_count(raw);
        SqlRow row(static_cast<std::size_t>(columns));
        int step;
        while ((step = sqlite3_step(raw)) == SQLITE_ROW) {
            for (int c = 0; c < columns; ++c) {
                SqlValue& value = row[static_cast<std::size_t>(c)];
                switch (sqlite3_column_type(raw, c)) {
                case SQLITE_INTEGER: value = static_cast<std::int64_t>(sqlite3_column_int64(raw, c)); break;
                case SQLITE_FLOAT: value = sqlite3_column_double(raw, c); break;
                case SQLITE_NULL: value = std::monostate{}; break;
                default: {
                    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(raw, c));
                    value = std::string(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(raw, c)));
                }
                }
            }
            onRow(row);
        }
        if (step != SQLITE_DONE) Fail("cannot run " + std::string(sql.substr(0, 60)));
    }

    void Exec(std::string_view sql) override
    {
        const std::string text(sql);
        if (sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            Fail("cannot run " + text.substr(0, 60));
        }
    }

private:
    [[noreturn]] void Fail(const std::string& what)
    {
        throw DatabaseError("SQLite " + path_ + ": " + what + ": "
                            + (db_ ? sqlite3_errmsg(db_.get()) : "out of memory"));
    }

    std::string path_;
    UniqueSqlite db_;
};

class PostgresConnection final : public SqlConnection {
public:
    explicit PostgresConnection(std::string url) : url_(std::move(url)) {}

    SqlDialect Dialect() const override { return SqlDialect::Postgres; }

    std::vector<SqlRow> Query(std::string_view sql, const std::vector<SqlValue>& params) override
    {
        std::vector<SqlRow> rows;
        const Result result = Run(sql, params, false);
        for (int r = 0; r < PQntuples(result.get()); ++r) rows.push_back(RowOf(result.get(), r));
        return rows;
    }

    void QueryEach(std::string_view sql, const std::vector<SqlValue>& params,
                   const std::function<void(const SqlRow&)>& onRow) override
    {
        Run(sql, params, true);
        // Single-row mode: one result per row, then the final one.
        // Every result is read, even after a failure, so that the connection stays usable.
        bool failed = false;
        std::string message;
        std::exception_ptr stopped;
        while (Result result{PQgetResult(connection_.get())}) {
            const auto status = PQresultStatus(result.get());
            if (status == PGRES_SINGLE_TUPLE) {
                if (failed || stopped) continue;
                try {
                    onRow(RowOf(result.get(), 0));
                } catch (...) {
                    stopped = std::current_exception();
                }
            } else if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
                failed = true;
                message = PQresultErrorMessage(result.get());
            }
        }
        if (stopped) std::rethrow_exception(stopped);
        if (failed) Fail("cannot run " + std::string(sql.substr(0, 60)), message);
    }

    void Exec(std::string_view sql) override { Run(sql, {}, false); }

private:
    using Result = UniquePgResult;

    PGconn* Connection()
    {
        if (connection_ && PQstatus(connection_.get()) == CONNECTION_OK) return connection_.get();
        connection_.reset();
        const char* keywords[] = {"connect_timeout", "application_name", "dbname", nullptr};
        const char* values[] = {"5", "tallyserver dashboard", url_.c_str(), nullptr};
        connection_.reset(PQconnectdbParams(keywords, values, 1));
        if (!connection_ || PQstatus(connection_.get()) != CONNECTION_OK) {
            const std::string message = connection_ ? PQerrorMessage(connection_.get()) : "out of memory";
            connection_.reset();
            throw DatabaseError("PostgreSQL " + RedactedUrl(url_) + ": cannot connect: " + OneLine(message));
        }
        PQsetNoticeProcessor(
            connection_.get(), [](void*, const char*) {}, nullptr);
        Result set(PQexec(connection_.get(), "SET statement_timeout = '300s'"));
        if (PQresultStatus(set.get()) != PGRES_COMMAND_OK) Fail("cannot set the statement timeout", "");
        return connection_.get();
    }

    [[noreturn]] void Fail(const std::string& what, std::string message)
    {
        if (message.empty() && connection_) message = PQerrorMessage(connection_.get());
        if (connection_ && PQstatus(connection_.get()) != CONNECTION_OK) connection_.reset();
        throw DatabaseError("PostgreSQL " + RedactedUrl(url_) + ": " + what + ": " + OneLine(message));
    }

    // ? becomes $1, $2, ... (the SQL here holds no ? inside quotes).
    static std::string Numbered(std::string_view sql)
    {
        std::string out;
        int next = 0;
        for (const char c : sql) {
            if (c == '?') {
                out += "$" + std::to_string(++next);
            } else {
                out += c;
            }
        }
        return out;
    }

    Result Run(std::string_view sql, const std::vector<SqlValue>& params, bool singleRows)
    {
        PGconn* connection = Connection();
        std::vector<std::string> texts;
        texts.reserve(params.size());
        std::vector<const char*> values;
        for (const SqlValue& param : params) {
            if (std::holds_alternative<std::monostate>(param)) {
                texts.emplace_back();
                values.push_back(nullptr);
                continue;
            }
            texts.push_back(AsText(param).value_or(""));
            values.push_back(texts.back().c_str());
        }
        const std::string text = Numbered(sql);
        const int count = static_cast<int>(values.size());
        if (singleRows) {
            if (!PQsendQueryParams(connection, text.c_str(), count, nullptr, values.data(), nullptr, nullptr, 0)
                || !PQsetSingleRowMode(connection)) {
                Fail("cannot run " + std::string(sql.substr(0, 60)), "");
            }
            return nullptr;
        }
        Result result(PQexecParams(connection, text.c_str(), count, nullptr, values.data(), nullptr, nullptr, 0));
        const auto status = PQresultStatus(result.get());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            Fail("cannot run " + std::string(sql.substr(0, 60)), result ? PQresultErrorMessage(result.get()) : "");
        }
        return result;
    }

    static SqlRow RowOf(const PGresult* result, int r)
    {
        SqlRow row;
        for (int c = 0; c < PQnfields(result); ++c) {
            if (PQgetisnull(result, r, c)) {
                row.emplace_back();
                continue;
            }
            const char* text = PQgetvalue(result, r, c);
            const std::size_t length = static_cast<std::size_t>(PQgetlength(result, r, c));
            switch (PQftype(result, c)) {
            case 16: row.emplace_back(std::int64_t{text[0] == 't' ? 1 : 0}); break;  // boolean
            case 20:  // bigint, smallint, integer
            case 21:
            case 23: {
                std::int64_t number = 0;
                std::from_chars(text, text + length, number);
                row.emplace_back(number);
                break;
            }
            case 700:  // real, double precision, numeric
            case 701:
            case 1700: row.emplace_back(std::strtod(text, nullptr)); break;
            default: row.emplace_back(std::string(text, length));
            }
        }
        return row;
    }

    std::string url_;
    UniquePgConnection connection_;
};

}  // namespace

std::unique_ptr<SqlConnection> OpenSqlConnection(const std::string& location)
{
    if (IsPostgresUrl(location)) return std::make_unique<PostgresConnection>(location);
    return std::make_unique<SqliteConnection>(location);
}

std::int64_t AsInteger(const SqlValue& value)
{
    if (const auto* number = std::get_if<std::int64_t>(&value)) return *number;
    if (const auto* real = std::get_if<double>(&value)) return static_cast<std::int64_t>(*real);
    if (const auto* text = std::get_if<std::string>(&value)) return std::atoll(text->c_str());
    return 0;
}

double AsNumber(const SqlValue& value)
{
    if (const auto* number = std::get_if<std::int64_t>(&value)) return static_cast<double>(*number);
    if (const auto* real = std::get_if<double>(&value)) return *real;
    if (const auto* text = std::get_if<std::string>(&value)) return std::strtod(text->c_str(), nullptr);
    return 0;
}

std::optional<std::string> AsText(const SqlValue& value)
{
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    if (const auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
    if (const auto* real = std::get_if<double>(&value)) {
        char buffer[32];
        const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, *real);
        return std::string(buffer, end);
    }
    return std::nullopt;
}

void InTransaction(SqlConnection& db, const std::function<void()>& work, std::string_view begin)
{
    db.Exec(begin);
    try {
        work();
        db.Exec("COMMIT");
    } catch (...) {
        try {
            db.Exec("ROLLBACK");
        } catch (const std::exception&) {
            // The connection is gone; the database rolls back on its own.
        }
        throw;
    }
}
