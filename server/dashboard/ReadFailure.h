#pragma once
// What the dashboard says when it cannot read its database, so that the page and scripts
// show which failure it is: a sign-in refused, a privilege its role lacks (and on which
// tables), a database that is not there; or a database unavailable for now, which waiting
// mends.
#include "storage/DatabaseError.h"
#include "storage/SqlConnection.h"

#include <optional>
#include <string>
#include <vector>

// A read refused for a privilege, with the server's tables that the role may not read.
class ReadRefused : public DatabaseError {
public:
    ReadRefused(const DatabaseError& error, std::string role, std::vector<std::string> tables, std::string statements);
    const std::string& Role() const { return role_; }
    const std::vector<std::string>& Tables() const { return tables_; }
    // What a superuser runs on the primary to give the role what it lacks.
    const std::string& Statements() const { return statements_; }

private:
    std::string role_;
    std::vector<std::string> tables_;
    std::string statements_;
};

// The failure a worker met on db as a ReadRefused, when it is a missing privilege whose
// tables db can tell; nothing for any other.
std::optional<ReadRefused> Explained(SqlConnection& db, const DatabaseError& error);

struct ReadFailure {
    // "unavailable" (waiting mends it), "sign_in_refused", "missing_privilege",
    // "no_database", "unusable": a word for scripts.
    std::string cause;
    // In words, for the page.
    std::string message;
    // missing_privilege: the tables the role may not read.
    std::vector<std::string> tables;
    bool mayPass = false;
};

ReadFailure DescribeReadFailure(const DatabaseError& error);
