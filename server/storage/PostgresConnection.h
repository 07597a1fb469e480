#pragma once
// A connection to PostgreSQL through libpq, made on first use and made again on the use
// after it broke, so that its owner outlives a database restart. Statements are kept
// prepared by their text, for the life of each connection.
#include "DatabaseHandles.h"
#include "SqlConnection.h"

#include <map>
#include <string>

class PostgresConnection final : public SqlConnection {
public:
    explicit PostgresConnection(SqlOptions options);

    SqlDialect Dialect() const override { return SqlDialect::Postgres; }
    std::string Name() const override;
    std::vector<SqlRow> Query(std::string_view sql, std::span<const SqlParam> params, SqlReuse reuse) override;
    void Each(std::string_view sql, std::span<const SqlParam> params,
              const std::function<void(const SqlRow&)>& onRow) override;
    void Exec(std::string_view sql) override;
    void InsertRows(std::string_view table, std::span<const std::string_view> columns,
                    std::span<const SqlParam> values) override;

private:
    using Result = UniquePgResult;

    PGconn* Connection();
    // Tries each host of the URL in turn, each within the connect timeout.
    void Connect();
    // One connection, to host and port when given (else as the URL says), with these
    // target_session_attrs when given; throws DatabaseError.
    UniquePgConnection ConnectTo(const std::string& host, const std::string& port, const char* sessionAttributes);
    // The name of the statement prepared for sql, preparing it when this connection has not.
    const std::string& Prepared(std::string_view sql);
    // Sends the statement; with rowByRow, its rows are then read one result at a time.
    Result Send(std::string_view sql, std::span<const SqlParam> params, SqlReuse reuse, bool rowByRow);
    [[noreturn]] void Fail(const std::string& what, std::string_view sql, const PGresult* result);

    const SqlOptions options_;
    UniquePgConnection connection_;
    bool connected_ = false;  // once made
    std::map<std::string, std::string, std::less<>> prepared_;  // by text: its name
};
