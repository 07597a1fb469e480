#pragma once
// A database for one test, SQLite or PostgreSQL, and a way to read it back. The
// PostgreSQL server is the test run's own (tools/pg-cluster), started on first use and
// stopped at exit; each test gets a fresh database on it. Tests that need more make a
// PostgresCluster of their own.
#include "ChildProcess.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

enum class DatabaseKind { Sqlite, Postgres };

using Row = std::vector<std::optional<std::string>>;

// A private PostgreSQL server (tools/pg-cluster), started at once and stopped when the
// object goes. Its superuser ("tally" unless named) is trusted; other roles give their
// password.
class PostgresCluster {
public:
    explicit PostgresCluster(std::string superuser = "tally");
    ~PostgresCluster();
    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;

    // A URL for the database; user: the superuser when empty, or "ROLE:PASSWORD" as the URL
    // writes it.
    std::string Url(const std::string& database, const std::string& user = {}) const;
    // A fresh database, owned by tally; its name.
    std::string NewDatabase();
    void Start();
    void Stop();
    const std::string& Port() const { return port_; }
    // Its folder: the data in data/, the socket, the log (server.log); owned by the
    // cluster's user.
    const std::string& Dir() const { return dir_.Path(); }
    // Stops (SIGSTOP) or lets go on (SIGCONT) the server and every process of it: a host
    // that stops answering without closing its connections.
    void Signal(int signal) const;
    // Restarts it as a standby that lets no one in (57P03) until Promote.
    void StartAsStandby();
    void Promote();

    // Rows as texts (see TestDatabase::Query), as tally.
    static std::vector<Row> Query(const std::string& url, const std::string& sql);

private:
    std::string superuser_;
    TempDir dir_;
    std::string port_;
    std::atomic<int> databases_{0};
};

class TestDatabase {
public:
    explicit TestDatabase(DatabaseKind kind);
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    DatabaseKind Kind() const { return kind_; }
    // What the server's --database gets.
    const std::string& Location() const { return location_; }
    // PostgreSQL: the URL of this database for another user ("ROLE:PASSWORD").
    std::string LocationAs(const std::string& user) const;

    // Rows as texts: integers in decimal, flags as 1 or 0 (whatever the database's own
    // form), byte strings as their bytes, NULL as nothing.
    std::vector<Row> Query(const std::string& sql) const;
    // The single value of a query of one row and one column.
    std::optional<std::string> Value(const std::string& sql) const;
    // Runs statements (to prepare a database by hand).
    void Execute(const std::string& sql) const;
    // Everything it holds, to search for what must not be there: SQLite's file and log as
    // bytes; every row of every PostgreSQL table as text.
    std::string Everything() const;

    // Something that lasts while the object lives.
    class Hold {
    public:
        virtual ~Hold() = default;
    };
    // The database takes no writes: SQLite's write lock is held by another connection,
    // or the PostgreSQL server is stopped.
    std::unique_ptr<Hold> TakeDown() const;
    // Writes to the reports table wait: another connection holds a lock on it.
    std::unique_ptr<Hold> LockWrites() const;
    // Writes hang: SQLite's write lock held by another connection; PostgreSQL's processes
    // stopped, so that every statement waits for an answer that does not come.
    std::unique_ptr<Hold> Stall() const;

private:
    DatabaseKind kind_;
    TempDir dir_;
    std::string location_;
    std::string database_;  // PostgreSQL: its name
};

std::string KindName(DatabaseKind kind);

// A hot standby of the test run's PostgreSQL server (pg_basebackup -R), for the life of
// the object.
class PostgresStandby {
public:
    PostgresStandby();
    ~PostgresStandby();
    PostgresStandby(const PostgresStandby&) = delete;
    PostgresStandby& operator=(const PostgresStandby&) = delete;

    // The URL of the primary's database on the standby.
    std::string Location(const TestDatabase& primary) const;

private:
    TempDir dir_;
    std::string port_;
};
