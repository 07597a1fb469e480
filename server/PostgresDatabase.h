#pragma once
// Reports in PostgreSQL, through libpq. The connection is made on first use and made
// again after it fails, so the server outlives a database restart.
#include "Database.h"

#include <libpq-fe.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class PostgresDatabase final : public Database {
public:
    explicit PostgresDatabase(std::string url);

    void Migrate() override;
    void Store(const std::vector<Report>& reports, const std::vector<Reject>& rejects) override;
    void Check() override;
    std::string Name() const override { return RedactedUrl(url_); }

private:
    struct Finish {
        void operator()(PGconn* connection) const { PQfinish(connection); }
    };
    struct Clear {
        void operator()(PGresult* result) const { PQclear(result); }
    };
    using Result = std::unique_ptr<PGresult, Clear>;

    PGconn* Connection();
    Result Exec(const std::string& sql);
    [[noreturn]] void Fail(const std::string& what, const PGresult* result);
    void InTransaction(const std::function<void()>& work);

    std::string url_;
    std::unique_ptr<PGconn, Finish> connection_;
};
