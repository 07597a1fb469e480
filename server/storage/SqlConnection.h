#pragma once
// A connection for the dashboard: its queries and the roll-ups it keeps. SQL is written
// once, with ? for each parameter, and runs on SQLite and PostgreSQL alike; the few
// places where the two differ ask Dialect().
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// NULL, an integer (flags as 0/1), a floating-point number or a text.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string>;
using SqlRow = std::vector<SqlValue>;

enum class SqlDialect { Sqlite, Postgres };

class SqlConnection {
public:
    virtual ~SqlConnection() = default;

    virtual SqlDialect Dialect() const = 0;
    // Runs one statement and gives its rows; throws DatabaseError.
    virtual std::vector<SqlRow> Query(std::string_view sql, const std::vector<SqlValue>& params = {}) = 0;
    // Runs one statement and hands each row to onRow as it comes, holding no more than
    // one row at a time (for exports of any size); throws DatabaseError.
    virtual void QueryEach(std::string_view sql, const std::vector<SqlValue>& params,
                           const std::function<void(const SqlRow&)>& onRow) = 0;
    // Runs statements without parameters or rows (BEGIN, COMMIT, ...).
    virtual void Exec(std::string_view sql) = 0;
};

// location: an SQLite file that the server has created, or a postgresql:// URL
// (connected on first use and again after it broke). Throws DatabaseError.
std::unique_ptr<SqlConnection> OpenSqlConnection(const std::string& location);

// Readers of values that a query gives.
std::int64_t AsInteger(const SqlValue& value);  // NULL is 0
double AsNumber(const SqlValue& value);  // NULL is 0
std::optional<std::string> AsText(const SqlValue& value);  // numbers in decimal

// Runs work between BEGIN (or begin, when given) and COMMIT; rolls back when it throws.
void InTransaction(SqlConnection& db, const std::function<void()>& work, std::string_view begin = "BEGIN");
