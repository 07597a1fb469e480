#pragma once
// One connection to the database, SQLite or PostgreSQL alike: everything that stores,
// migrates, folds or queries is written once on top of it. SQL is written with ? for
// each parameter; the few places where the two databases differ ask Dialect(). A
// connection is used by one thread at a time. Failures throw DatabaseError.
#include "DatabaseError.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

enum class SqlDialect { Sqlite, Postgres };

// Bytes as such (a BLOB or a bytea), apart from text.
struct SqlBlob {
    std::string bytes;
    bool operator==(const SqlBlob&) const = default;
};

// A value that a query gives: NULL, an integer (flags as 0/1), a floating-point number,
// a text or bytes.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string, SqlBlob>;
using SqlRow = std::vector<SqlValue>;

// Bytes handed to a statement as a BLOB or bytea.
struct SqlBytes {
    std::string_view bytes;
};

// A value handed to a statement. It borrows texts and bytes: they must outlive the call
// (a temporary string is refused for that reason).
class SqlParam {
public:
    using Value = std::variant<std::monostate, std::int64_t, double, bool, std::string_view, SqlBytes>;

    SqlParam() = default;  // NULL
    SqlParam(std::nullopt_t) {}
    SqlParam(std::int64_t number) : value_(number) {}
    SqlParam(int number) : value_(std::int64_t{number}) {}
    SqlParam(double number) : value_(number) {}
    SqlParam(bool flag) : value_(flag) {}
    SqlParam(std::string_view text) : value_(text) {}
    SqlParam(const std::string& text) : value_(std::string_view(text)) {}
    SqlParam(const char* text) : value_(std::string_view(text)) {}
    SqlParam(std::string&&) = delete;
    SqlParam(SqlBytes bytes) : value_(bytes) {}
    SqlParam(const SqlValue& value);
    template <class T> SqlParam(const std::optional<T>& value)
    {
        if (value) *this = SqlParam(*value);
    }

    const Value& Get() const { return value_; }

private:
    Value value_;
};

// Whether a statement is prepared once and kept for the connection's life (the usual
// case), or prepared for this one run (a statement whose text is made for its data, such
// as an insert of a whole batch).
enum class SqlReuse { Keep, Once };

class SqlConnection {
public:
    virtual ~SqlConnection() = default;

    virtual SqlDialect Dialect() const = 0;
    // For log lines: the file, or the URL without its password.
    virtual std::string Name() const = 0;

    // Runs one statement and gives its rows.
    virtual std::vector<SqlRow> Query(std::string_view sql, std::span<const SqlParam> params,
                                      SqlReuse reuse = SqlReuse::Keep) = 0;
    std::vector<SqlRow> Query(std::string_view sql, std::initializer_list<SqlParam> params = {})
    {
        return Query(sql, std::span<const SqlParam>(params.begin(), params.size()));
    }
    // Runs one statement and hands each row to onRow as it comes, holding no more than
    // one row at a time (for exports of any size).
    virtual void Each(std::string_view sql, std::span<const SqlParam> params,
                      const std::function<void(const SqlRow&)>& onRow) = 0;
    // Runs statements without parameters or rows, several separated by ';' (schema
    // steps, BEGIN, COMMIT).
    virtual void Exec(std::string_view sql) = 0;
    // Inserts rows of columns.size() values each into table: SQLite through one kept
    // INSERT a row (no round trips to save), PostgreSQL with one COPY for them all (no
    // statement to parse and plan for each batch).
    virtual void InsertRows(std::string_view table, std::span<const std::string_view> columns,
                            std::span<const SqlParam> values) = 0;
};

struct SqlOptions {
    // An SQLite file, or a postgresql:// URL.
    std::string location;
    // Named in PostgreSQL's list of sessions (application_name).
    std::string purpose = "tallyserver";
    // A connection that never writes: SQLite opens the file read-only, PostgreSQL runs
    // every transaction read-only (as a hot standby would anyway).
    bool readOnly = false;
    // SQLite: make the file when there is none (only the server's store does).
    bool create = false;
    // SQLite: how long a statement waits for another connection's lock.
    std::chrono::milliseconds lockWait{5000};
    // PostgreSQL: how long a connection may take to be made, and a statement to run.
    std::chrono::milliseconds connectTimeout{5000};
    std::chrono::milliseconds statementTimeout{15000};
    // PostgreSQL: a connection that broke is made again on its next use. Without, every
    // later use fails (ConnectionLost): for an owner whose session holds a lock.
    bool reconnect = true;
};

// SQLite is opened here; PostgreSQL is connected on first use, and again on the use after
// the connection broke.
std::unique_ptr<SqlConnection> OpenSqlConnection(const SqlOptions& options);

enum class SqlTransaction {
    Read,
    // Takes SQLite's write lock at once (BEGIN IMMEDIATE), so that it never fails half way
    // for a lock another connection holds.
    Write,
};

// Runs work between BEGIN and COMMIT; rolls back when it throws. withBegin: a statement
// sent with BEGIN, in the same round trip (a lock, say). A PostgreSQL connection that
// broke while idle is found out at BEGIN, before anything was done: it is made again,
// once.
void InTransaction(SqlConnection& db, SqlTransaction kind, const std::function<void()>& work,
                   std::string_view withBegin = {});

// Readers of the values a query gives.
std::int64_t AsInteger(const SqlValue& value);  // NULL is 0
double AsNumber(const SqlValue& value);  // NULL is 0
std::optional<std::string> AsText(const SqlValue& value);  // numbers in decimal, bytes as they are
inline bool IsNull(const SqlValue& value)
{
    return std::holds_alternative<std::monostate>(value);
}
