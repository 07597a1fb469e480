#pragma once
// A connection to an SQLite file. Statements are kept prepared by their text.
#include "DatabaseHandles.h"
#include "SqlConnection.h"

#include <map>
#include <string>

class SqliteConnection final : public SqlConnection {
public:
    // Opens the file (creating it only when options.create); throws DatabaseError.
    explicit SqliteConnection(const SqlOptions& options);

    SqlDialect Dialect() const override { return SqlDialect::Sqlite; }
    std::string Name() const override { return path_; }
    std::vector<SqlRow> Query(std::string_view sql, std::span<const SqlParam> params, SqlReuse reuse) override;
    void Each(std::string_view sql, std::span<const SqlParam> params,
              const std::function<void(const SqlRow&)>& onRow) override;
    void Exec(std::string_view sql) override;
    void InsertRows(std::string_view table, std::span<const std::string_view> columns,
                    std::span<const SqlParam> values) override;

private:
    // The statement, reset and bound; kept unless reuse is Once (then owned by once).
    sqlite3_stmt* Ready(std::string_view sql, std::span<const SqlParam> params, SqlReuse reuse,
                        UniqueSqliteStatement& once);
    void Run(sqlite3_stmt* statement, std::string_view sql, const std::function<void(const SqlRow&)>& onRow);
    [[noreturn]] void Fail(const std::string& what, std::string_view sql = {});

    std::string path_;
    UniqueSqlite db_;
    std::map<std::string, UniqueSqliteStatement, std::less<>> kept_;
};
