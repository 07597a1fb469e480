#pragma once
// Where reports are stored: SQLite (a file) or PostgreSQL (a postgresql:// URL). One
// Database object is used by one thread at a time.
#include "ingest/Report.h"

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The database holds a newer schema than this server knows: running on could damage it.
class SchemaTooNew : public DatabaseError {
public:
    using DatabaseError::DatabaseError;
};

class Database {
public:
    virtual ~Database() = default;

    // Brings the schema to the newest version this server knows, each missing version in
    // order, in one transaction. Safe when several servers start on one database at once.
    virtual void Migrate() = 0;
    // Stores everything in one transaction, made durable before this returns; on
    // failure stores nothing and throws DatabaseError.
    virtual void Store(const std::vector<Report>& reports, const std::vector<Reject>& rejects) = 0;
    // Throws DatabaseError when the database can't take writes now.
    virtual void Check() = 0;
    // For log lines: the file, or the URL without its password.
    virtual std::string Name() const = 0;
};

// location: a postgresql:// (or postgres://) URL, or an SQLite file name. PostgreSQL is
// connected on first use, SQLite opened here (throws DatabaseError).
std::unique_ptr<Database> OpenDatabase(const std::string& location);

bool IsPostgresUrl(std::string_view location);

// The URL with any password replaced by "***".
std::string RedactedUrl(std::string_view url);

// The typed columns of the reports table in table order (id and raw_body aside), and
// how each is taken from a Report.
using ColumnValue = std::variant<std::monostate, std::int64_t, bool, std::string_view>;
struct ReportColumn {
    std::string_view name;
    ColumnValue (*value)(const Report&);
};
std::span<const ReportColumn> ReportColumns();
