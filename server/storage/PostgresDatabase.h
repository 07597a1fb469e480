#pragma once
// Reports in PostgreSQL, through libpq. The connection is made on first use and made
// again after it fails, so the server outlives a database restart.
#include "Database.h"
#include "DatabaseHandles.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// Advisory locks that every server on one database takes alike (keys of their own).
namespace pg_lock {
// Serializes schema steps.
constexpr const char* kMigrations = "7311482391";
// Held shared by every transaction that stores reports; see dashboard/Rollup.h.
constexpr const char* kIngestFence = "7311482392";
// Serializes the dashboard's folds.
constexpr const char* kRollup = "7311482393";
}  // namespace pg_lock

class PostgresDatabase final : public Database {
public:
    explicit PostgresDatabase(std::string url);

    void Migrate() override;
    void Store(const std::vector<Report>& reports, const std::vector<Reject>& rejects) override;
    void Check() override;
    std::string Name() const override { return RedactedUrl(url_); }

private:
    using Result = UniquePgResult;

    PGconn* Connection();
    Result Exec(const std::string& sql);
    [[noreturn]] void Fail(const std::string& what, const PGresult* result);
    void InTransaction(const std::function<void()>& work);

    std::string url_;
    UniquePgConnection connection_;
};
