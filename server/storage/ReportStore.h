#pragma once
// Where the server keeps what players send: reports and rejects, each batch in one
// transaction, made durable before Store returns. Used by one thread at a time (the
// group commit's writer).
#include "SqlConnection.h"
#include "privacy/MachineKey.h"
#include "ingest/Report.h"

#include <chrono>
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
    // DatabaseError. On PostgreSQL a connection that breaks while the batch is stored
    // (during COMMIT, say) leaves its outcome unknown: the transaction writes a token of
    // its own into ingest_batches, and Store connects again and stores the batch under the
    // same token, which finds it stored already (the token's row is there, or the old
    // transaction ends holding it) or stores it now: once either way. It gives up after
    // kLearnOutcomeWithin, and then nothing more of that batch is written.
    void Store(const std::vector<Report>& reports, const std::vector<Reject>& rejects);
    // Throws DatabaseError when the database can't take writes now.
    void Check();
    // PostgreSQL: makes the partitions of the days from first to last (UTC day numbers), for
    // reports of days long past or far ahead; nothing on SQLite.
    void MakePartitions(std::int64_t first, std::int64_t last);
    std::string Name() const { return db_->Name(); }

    // The plug-in waits 30 s for its answer: past that, an outcome learnt reaches no one.
    static constexpr std::chrono::seconds kLearnOutcomeWithin{25};

private:
    // One attempt under token: false when an attempt before had stored the batch.
    bool StoreUnder(const std::string& token, const std::vector<Report>& reports, const std::vector<Reject>& rejects);
    void PruneTokens();
    void StoreReports(const std::vector<Report>& reports);
    void StoreRejects(const std::vector<Reject>& rejects);

    std::unique_ptr<SqlConnection> db_;
    const MachineKey* key_;
    std::vector<SqlParam> params_;
    // PostgreSQL: the last day whose partition is known to exist.
    std::int64_t partitionsUntil_ = 0;
    // PostgreSQL: when this store last let go of old batch tokens.
    std::int64_t tokensPrunedAt_ = 0;
};
