#pragma once
// What went wrong in the database, in a form that callers can act on: the kind of
// failure, PostgreSQL's SQLSTATE when the server gave one, and the statement that was
// running.
#include <stdexcept>
#include <string>
#include <string_view>

enum class DatabaseFailure {
    Statement,  // the database refused a statement (see the SQLSTATE)
    Open,  // SQLite: the file cannot be opened
    InUse,  // SQLite: another server stores into the file
    BadLocation,  // PostgreSQL: the URL cannot be used as it is
    Unreachable,  // PostgreSQL: no connection (refused, unknown host, network)
    Timeout,  // PostgreSQL: no connection within the connect timeout
    Refused,  // PostgreSQL: the server refused the connection (see the SQLSTATE)
    ConnectionLost,  // PostgreSQL: the connection broke; the next use connects again
};

class DatabaseError : public std::runtime_error {
public:
    DatabaseError(const std::string& message, DatabaseFailure failure = DatabaseFailure::Statement,
                  std::string sqlState = {}, std::string statement = {})
        : std::runtime_error(message), failure_(failure), sqlState_(std::move(sqlState)),
          statement_(std::move(statement))
    {}

    DatabaseFailure Failure() const { return failure_; }
    // Five characters such as 28P01 (PostgreSQL only; empty when there is none).
    const std::string& SqlState() const { return sqlState_; }
    // The whole statement that failed; empty when the failure was not a statement's.
    const std::string& Statement() const { return statement_; }

private:
    DatabaseFailure failure_;
    std::string sqlState_;
    std::string statement_;
};

// The database holds a newer schema than this server knows: running on could damage it.
class SchemaTooNew : public DatabaseError {
public:
    using DatabaseError::DatabaseError;
};

// The database was keyed with another machine key (privacy/KeyState.h): storing on would
// count every machine twice.
class WrongMachineKey : public DatabaseError {
public:
    using DatabaseError::DatabaseError;
};

// Whether waiting may mend the failure: a database that is starting, unreachable for now
// or busy, yes; a password, role or database that is wrong, a missing privilege, an
// unusable location, no. Told from PostgreSQL's SQLSTATE where there is one.
bool WillPass(const DatabaseError& error);
// What to do about a failure that will not pass, in a few words to follow its message;
// empty when the message says it already.
std::string Remedy(const DatabaseError& error);

// A statement for a message: on one line, and when long, cut after a whole word.
std::string StatementExcerpt(std::string_view sql);
// A database library's message for a log line: on one line, without a line end.
std::string OneLine(std::string_view text);
