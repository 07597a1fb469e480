#pragma once
// Reports in one SQLite file, in WAL mode.
#include "Database.h"
#include "DatabaseHandles.h"

#include <memory>
#include <string>

class SqliteDatabase final : public Database {
public:
    // Opens or creates the file; throws DatabaseError.
    explicit SqliteDatabase(std::string path);

    void Migrate() override;
    void Store(const std::vector<Report>& reports, const std::vector<Reject>& rejects) override;
    void Check() override;
    std::string Name() const override { return path_; }

private:
    using Statement = UniqueSqliteStatement;

    void Exec(const std::string& sql);
    Statement Prepare(const std::string& sql);
    [[noreturn]] void Fail(const std::string& what);

    std::string path_;
    UniqueSqlite db_;
    Statement insertReport_;
    Statement insertReject_;
};
