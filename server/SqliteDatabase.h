/*
 * Owns one SQLite connection and its two insert statements through unique_ptr deleters, behind the
 * Database interface.
 */
#pragma once
// Reports in one SQLite file, in WAL mode.
#include "Database.h"

#include <sqlite3.h>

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
    struct Close {
        void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
    };
    struct Finalize {
        void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
    };
    using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

    void Exec(const std::string& sql);
    Statement Prepare(const std::string& sql);
    [[noreturn]] void Fail(const std::string& what);

    std::string path_;
    std::unique_ptr<sqlite3, Close> db_;
    // Declared after db_, so destroyed before it: members go in reverse order, and each statement
    // is finalized while its connection is still held.
    Statement insertReport_;
    Statement insertReject_;
};
