#pragma once
// Where the server keeps what players send: reports and rejects, each batch in one
// transaction, made durable before Store returns. Used by one thread at a time (the
// group commit's writer).
#include "SqlConnection.h"
#include "privacy/MachineKey.h"
#include "ingest/Report.h"

#include <memory>
#include <string>
#include <vector>

class ReportStore {
public:
    // location: an SQLite file (created when missing, opened here) or a postgresql:// URL
    // (connected on first use). Throws DatabaseError.
    // key: the machine key the database must have been keyed with (checked by Migrate);
    // null for a store that only makes the schema (tallyseed).
    explicit ReportStore(const std::string& location, const MachineKey* key = nullptr);

    // Brings the schema up to date (see Migrations.h) and checks the machine key, or keeps
    // its check value when the database has none yet (WrongMachineKey).
    void Migrate();
    // Stores everything in one transaction; on failure stores nothing and throws
    // DatabaseError.
    void Store(const std::vector<Report>& reports, const std::vector<Reject>& rejects);
    // Throws DatabaseError when the database can't take writes now.
    void Check();
    // PostgreSQL: makes the partitions of the days from first to last (UTC day numbers), for
    // reports of days long past or far ahead; nothing on SQLite.
    void MakePartitions(std::int64_t first, std::int64_t last);
    std::string Name() const { return db_->Name(); }

private:
    void StoreReports(const std::vector<Report>& reports);
    void StoreRejects(const std::vector<Reject>& rejects);

    std::unique_ptr<SqlConnection> db_;
    const MachineKey* key_;
    std::vector<SqlParam> params_;
    // PostgreSQL: the last day whose partition is known to exist.
    std::int64_t partitionsUntil_ = 0;
};
