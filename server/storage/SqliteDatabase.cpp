/*
 * Stores batches of reports and rejects in one SQLite file and keeps its schema up to date. The
 * constructor opens the connection and sets how it waits and syncs; Migrate and Store then each do
 * their work inside one write transaction, so a batch or an upgrade goes in whole or not at all.
 * Errors pass through Fail, which throws; the transaction's catch block rolls back and throws the
 * same error on. Store keeps its two insert statements between calls, and they share the one
 * connection, so calls must not overlap.
 */
#include "SqliteDatabase.h"

#include "Migrations.h"

#include <chrono>

namespace {

std::int64_t NowMillis()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

SqliteDatabase::SqliteDatabase(std::string path) : path_(std::move(path))
{
    sqlite3* db = nullptr;
    // With NOMUTEX SQLite does no locking of its own on this connection: two threads must not use
    // it at the same time.
    const int opened =
        sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // SQLite usually hands out a connection even when opening fails. It is owned before the check
    // so that it gets closed and Fail can read its error text; null means there was no memory for
    // it.
    db_.reset(db);
    if (opened != SQLITE_OK) Fail("cannot open");
    // Another process holding the file for a moment (a backup, a second server) is
    // waited for, not failed at once.
    sqlite3_busy_timeout(db_.get(), 5000);
    // WAL: readers (a dashboard, a backup) never block the writer. synchronous=FULL
    // syncs the log at every commit, so a report answered 200 survives a power cut too;
    // NORMAL would sync only at checkpoints. Group commit makes that one sync per batch.
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=FULL");
}

void SqliteDatabase::Fail(const std::string& what)
{
    // sqlite3_errmsg tells of the connection's latest call, so Fail has to come before any other
    // call on it.
    throw DatabaseError("SQLite " + path_ + ": " + what + ": " + (db_ ? sqlite3_errmsg(db_.get()) : "out of memory"));
}

void SqliteDatabase::Exec(const std::string& sql)
{
    if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        Fail("cannot run " + sql.substr(0, 40));
}

SqliteDatabase::Statement SqliteDatabase::Prepare(const std::string& sql)
{
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db_.get(), sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
        Fail("cannot prepare " + sql.substr(0, 40));
    }
    return Statement(statement);
}

void SqliteDatabase::Migrate()
{
    // IMMEDIATE takes the write lock before the version is read. Of two servers starting together,
    // the second waits and then reads the version the first one committed.
    Exec("BEGIN IMMEDIATE");
    try {
        Exec("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, description TEXT NOT NULL, "
             "applied_at INTEGER NOT NULL)");
        // An empty table gives 0, so a new file gets each migration numbered above 0.
        const Statement current = Prepare("SELECT coalesce(max(version), 0) FROM schema_migrations");
        if (sqlite3_step(current.get()) != SQLITE_ROW) Fail("cannot read the schema version");
        const int version = sqlite3_column_int(current.get(), 0);
        const auto migrations = Migrations();
        // Relies on the list being non-empty with its highest version last.
        if (version > migrations.back().version) {
            throw SchemaTooNew("SQLite " + path_ + " has schema version " + std::to_string(version)
                               + "; this server knows up to " + std::to_string(migrations.back().version));
        }
        const Statement record =
            Prepare("INSERT INTO schema_migrations (version, description, applied_at) VALUES (?, ?, ?)");
        for (const Migration& migration : migrations) {
            // A file at version 3 skips 1 to 3 and goes on with 4.
            if (migration.version <= version) continue;
            Exec(std::string(migration.sqlite));
            sqlite3_reset(record.get());
            sqlite3_bind_int(record.get(), 1, migration.version);
            sqlite3_bind_text(record.get(), 2, migration.description.data(),
                              static_cast<int>(migration.description.size()), SQLITE_STATIC);
            sqlite3_bind_int64(record.get(), 3, NowMillis());
            if (sqlite3_step(record.get()) != SQLITE_DONE) Fail("cannot record a schema version");
        }
        Exec("COMMIT");
    } catch (...) {
        // Called directly and not through Exec, whose exception would replace the one being
        // handled.
        sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void SqliteDatabase::Store(const std::vector<Report>& reports, const std::vector<Reject>& rejects)
{
    // Prepared at the first batch and kept. With columns a and b the text becomes INSERT INTO
    // reports (a, b, raw_body) VALUES (?, ?, ?).
    if (!insertReport_) {
        std::string names;
        std::string marks;
        for (const ReportColumn& column : ReportColumns()) {
            names += std::string(column.name) + ", ";
            marks += "?, ";
        }
        insertReport_ = Prepare("INSERT INTO reports (" + names + "raw_body) VALUES (" + marks + "?)");
        insertReject_ = Prepare("INSERT INTO rejects (received_at, reason, detail, raw_body) VALUES (?, ?, ?, ?)");
    }
    Exec("BEGIN IMMEDIATE");
    try {
        sqlite3_stmt* insert = insertReport_.get();
        for (const Report& report : reports) {
            // A statement that has been stepped takes new bindings only after a reset.
            sqlite3_reset(insert);
            // SQLite counts parameters from 1. This loop must follow the same column order as the
            // names in the insert text.
            int index = 1;
            for (const ReportColumn& column : ReportColumns()) {
                const ColumnValue value = column.value(report);
                if (const auto* number = std::get_if<std::int64_t>(&value)) {
                    sqlite3_bind_int64(insert, index, *number);
                } else if (const auto* flag = std::get_if<bool>(&value)) {
                    sqlite3_bind_int(insert, index, *flag ? 1 : 0);
                } else if (const auto* text = std::get_if<std::string_view>(&value)) {
                    sqlite3_bind_text64(insert, index, text->data(), text->size(), SQLITE_STATIC, SQLITE_UTF8);
                } else {
                    sqlite3_bind_null(insert, index);
                }
                ++index;
            }
            // After the loop the index stands at the last parameter, raw_body.
            sqlite3_bind_blob64(insert, index, report.rawBody.data(), report.rawBody.size(), SQLITE_STATIC);
            if (sqlite3_step(insert) != SQLITE_DONE) Fail("cannot store a report");
        }
        sqlite3_stmt* reject = insertReject_.get();
        for (const Reject& item : rejects) {
            sqlite3_reset(reject);
            sqlite3_bind_int64(reject, 1, item.receivedAtMs);
            sqlite3_bind_text64(reject, 2, item.reason.data(), item.reason.size(), SQLITE_STATIC, SQLITE_UTF8);
            sqlite3_bind_text64(reject, 3, item.detail.data(), item.detail.size(), SQLITE_STATIC, SQLITE_UTF8);
            sqlite3_bind_blob64(reject, 4, item.rawBody.data(), item.rawBody.size(), SQLITE_STATIC);
            if (sqlite3_step(reject) != SQLITE_DONE) Fail("cannot store a reject");
        }
        Exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_reset(insertReport_.get());
        sqlite3_reset(insertReject_.get());
        throw;
    }
    // Bound texts point into the batch, which goes away.
    sqlite3_clear_bindings(insertReport_.get());
    sqlite3_clear_bindings(insertReject_.get());
}

void SqliteDatabase::Check()
{
    // Takes the write lock and gives it back, which shows that the file can be locked for writing
    // without changing a row. Throws like any other statement.
    Exec("BEGIN IMMEDIATE");
    Exec("ROLLBACK");
}
