/*
 * Gives each test its own database and reads it back in one form, whichever kind it is. A SQLite
 * database is a file in the object's own folder; a PostgreSQL one is a new database on a cluster
 * shared by the whole test program. Query picks the path by kind, and Value, Execute and
 * Everything build on it. The Hold classes disturb the database in their constructor and undo that
 * in their destructor. Stopping or freezing PostgreSQL hits the shared cluster, and so every
 * database on it.
 */
#include "TestDatabase.h"

#include "ChildProcess.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace {

// Runs a command and gives its standard output; throws when it fails.
std::string Run(const std::string& command)
{
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string out;
    char chunk[256];
    while (const std::size_t got = std::fread(chunk, 1, sizeof chunk, pipe.get())) out.append(chunk, got);
    // release() hands the pipe over, so that it is closed once and its exit status can be checked
    // here.
    if (::pclose(pipe.release()) != 0) throw std::runtime_error(command + " failed");
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The test run's PostgreSQL server, started on first use.
PostgresCluster& SharedCluster()
{
    // Built at the first call and destroyed at program exit. If starting it throws, the next call
    // tries again.
    static PostgresCluster cluster;
    return cluster;
}

std::string ClusterScript()
{
    return std::string(TALLY_ROOT_DIR) + "/tools/pg-cluster";
}

// Runs every statement of sql on one connection, so BEGIN and COMMIT in the same text work
// together, and collects the rows of all of them. An error throws, and closing the connection then
// rolls back an open transaction.
std::vector<Row> SqliteQuery(const std::string& path, const std::string& sql)
{
    sqlite3* raw = nullptr;
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
    // Waits up to 10 seconds for a lock that another connection, such as the server's, holds.
    sqlite3_busy_timeout(db.get(), 10000);
    std::vector<Row> rows;
    const char* rest = sql.c_str();
    while (rest != nullptr && *rest != '\0') {
        sqlite3_stmt* raw_statement = nullptr;
        // Compiles one statement and moves rest to the text behind it, which the next round takes.
        if (sqlite3_prepare_v2(db.get(), rest, -1, &raw_statement, &rest) != SQLITE_OK) {
            throw std::runtime_error(sql + ": " + sqlite3_errmsg(db.get()));
        }
        // Only blanks or a comment were left, such as a newline after the last semicolon.
        if (raw_statement == nullptr) break;
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw_statement, sqlite3_finalize);
        int step;
        while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
            Row row;
            for (int c = 0; c < sqlite3_column_count(statement.get()); ++c) {
                // The type must be asked before the value is fetched, as fetching may convert it.
                if (sqlite3_column_type(statement.get(), c) == SQLITE_NULL) {
                    row.emplace_back();
                    continue;
                }
                // Numbers are turned into text by this call, so 42 comes as "42"; the byte count
                // must be asked afterwards to fit the converted value. An empty blob gives a null
                // pointer, hence the "" below.
                const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement.get(), c));
                row.emplace_back(std::string(bytes ? bytes : "",
                                             static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), c))));
            }
            rows.push_back(std::move(row));
        }
        if (step != SQLITE_DONE) throw std::runtime_error(sql + ": " + sqlite3_errmsg(db.get()));
    }
    return rows;
}

// Holds SQLite's write lock through an open transaction on its own connection. The file must
// exist, since it is opened without the create flag.
class SqliteLock final : public TestDatabase::Hold {
public:
    explicit SqliteLock(const std::string& path)
    {
        sqlite3* raw = nullptr;
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
        // Owned before the lock is tried, so that the connection is closed if the constructor
        // throws.
        db_.reset(raw);
        if (sqlite3_exec(db_.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string("cannot lock: ") + sqlite3_errmsg(db_.get()));
        }
    }
    ~SqliteLock() override { sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr); }

private:
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db_{nullptr, sqlite3_close_v2};
};

// Keeps a transaction open whose lock shuts out reads of the reports table as well as writes. The
// lock lasts until the rollback in the destructor.
class PostgresLock final : public TestDatabase::Hold {
public:
    explicit PostgresLock(const std::string& url) : connection_(PQconnectdb(url.c_str()), PQfinish)
    {
        std::unique_ptr<PGresult, void (*)(PGresult*)> result(
            PQexec(connection_.get(), "BEGIN; LOCK TABLE reports IN ACCESS EXCLUSIVE MODE"), PQclear);
        // Also catches a failed connection: PQexec then gives a null result, whose status is an
        // error.
        if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
            throw std::runtime_error(std::string("cannot lock: ") + PQerrorMessage(connection_.get()));
        }
    }
    ~PostgresLock() override { PQclear(PQexec(connection_.get(), "ROLLBACK")); }

private:
    std::unique_ptr<PGconn, void (*)(PGconn*)> connection_;
};

// While this lives, a Query from the test hangs too, so let go of it before reading the database.
class PostgresFrozen final : public TestDatabase::Hold {
public:
    PostgresFrozen() { SharedCluster().Signal(SIGSTOP); }
    ~PostgresFrozen() override { SharedCluster().Signal(SIGCONT); }
};

// URLs given out earlier carry the old port, so they work again only if the restart comes back on
// that port.
class PostgresStopped final : public TestDatabase::Hold {
public:
    PostgresStopped() { SharedCluster().Stop(); }
    ~PostgresStopped() override { SharedCluster().Start(); }
};

}  // namespace

PostgresCluster::PostgresCluster(std::string superuser) : superuser_(std::move(superuser))
{
    Start();
}

PostgresCluster::~PostgresCluster()
{
    try {
        Stop();
    } catch (const std::exception&) {
        // Its folder goes anyway.
    }
}

std::string PostgresCluster::Url(const std::string& database, const std::string& user) const
{
    return "postgresql://" + (user.empty() ? superuser_ : user) + "@127.0.0.1:" + port_ + "/" + database;
}

std::string PostgresCluster::NewDatabase()
{
    // The counter is atomic, so callers on several threads get different names: test_1, test_2 and
    // so on.
    const std::string name = "test_" + std::to_string(++databases_);
    // Sent alone from the "postgres" database, because CREATE DATABASE cannot run inside a
    // transaction.
    Query(Url("postgres"), "CREATE DATABASE " + name);
    return name;
}

void PostgresCluster::Start()
{
    port_ = Run("PG_CLUSTER_SUPERUSER=" + superuser_ + " " + ClusterScript() + " start " + dir_.Path());
}

void PostgresCluster::Stop()
{
    if (!port_.empty()) Run(ClusterScript() + " stop " + dir_.Path());
}

void PostgresCluster::Signal(int signal) const
{
    std::ifstream pidFile(dir_ / "data/postmaster.pid");
    pid_t postmaster = 0;
    // The first line of postmaster.pid is the server's process ID.
    if (!(pidFile >> postmaster) || postmaster <= 0) throw std::runtime_error("no postmaster.pid");
    // The postmaster first, so that it starts no process meanwhile; then its children.
    ::kill(postmaster, signal);
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        // Entries of /proc that are no process have no status file to read and are passed over, as
        // is a process that has just ended.
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("PPid:") && std::stoi(line.substr(5)) == postmaster) {
                ::kill(std::stoi(entry.path().filename().string()), signal);
            }
        }
    }
}

void PostgresCluster::StartAsStandby()
{
    // The data folder can serve one server at a time, so the running one stops before the standby
    // starts on it.
    Stop();
    port_ = Run("PG_CLUSTER_SUPERUSER=" + superuser_ + " " + ClusterScript() + " standby " + dir_.Path());
}

void PostgresCluster::Promote()
{
    Run(ClusterScript() + " promote " + dir_.Path());
}

// Each call opens its own connection, so settings, temporary tables and open transactions do not
// outlast it. Of several statements only the last one's rows come back, unlike with SqliteQuery.
std::vector<Row> PostgresCluster::Query(const std::string& url, const std::string& sql)
{
    std::unique_ptr<PGconn, void (*)(PGconn*)> connection(PQconnectdb(url.c_str()), PQfinish);
    if (PQstatus(connection.get()) != CONNECTION_OK) {
        throw std::runtime_error(std::string("cannot connect: ") + PQerrorMessage(connection.get()));
    }
    // Drops notices, which libpq would otherwise print to standard error.
    PQsetNoticeProcessor(
        connection.get(), [](void*, const char*) {}, nullptr);
    std::unique_ptr<PGresult, void (*)(PGresult*)> result(PQexec(connection.get(), sql.c_str()), PQclear);
    const auto status = PQresultStatus(result.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        throw std::runtime_error(sql + ": " + PQresultErrorMessage(result.get()));
    }
    std::vector<Row> rows;
    for (int r = 0; r < PQntuples(result.get()); ++r) {
        Row row;
        for (int c = 0; c < PQnfields(result.get()); ++c) {
            // PQgetvalue gives an empty string for NULL, so NULL must be told apart first.
            if (PQgetisnull(result.get(), r, c)) {
                row.emplace_back();
                continue;
            }
            const std::string text = PQgetvalue(result.get(), r, c);
            const Oid type = PQftype(result.get(), c);
            if (type == 16) {  // boolean
                row.emplace_back(text == "t" ? "1" : "0");
            } else if (type == 17) {  // bytea, in hex: \x4142...
                std::string bytes;
                // Skips the leading \x and takes two digits at a time: \x4142 gives 41 and 42, the
                // bytes "AB". An empty value is just \x and gives no bytes.
                for (std::size_t i = 2; i + 1 < text.size(); i += 2) {
                    bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
                }
                row.emplace_back(bytes);
            } else {
                row.emplace_back(text);
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// Also serves as the test name suffix in ON_EACH_DATABASE, where GoogleTest takes only letters,
// digits and underscores.
std::string KindName(DatabaseKind kind)
{
    return kind == DatabaseKind::Sqlite ? "SQLite" : "PostgreSQL";
}

TestDatabase::TestDatabase(DatabaseKind kind) : kind_(kind)
{
    if (kind == DatabaseKind::Sqlite) {
        // Only a path so far; the first connection that may create the file makes it.
        location_ = dir_ / "reports.sqlite3";
    } else {
        PostgresCluster& cluster = SharedCluster();
        database_ = cluster.NewDatabase();
        location_ = cluster.Url(database_);
    }
}

// A PostgreSQL database is not dropped here; it stays on the shared cluster.
TestDatabase::~TestDatabase() = default;

// For PostgreSQL only: database_ is empty for SQLite, and the call would start the shared cluster.
std::string TestDatabase::LocationAs(const std::string& user) const
{
    return SharedCluster().Url(database_, user);
}

std::vector<Row> TestDatabase::Query(const std::string& sql) const
{
    return kind_ == DatabaseKind::Sqlite ? SqliteQuery(location_, sql) : PostgresCluster::Query(location_, sql);
}

// NULL comes back as an empty optional, whereas no row, or more than one value, throws.
std::optional<std::string> TestDatabase::Value(const std::string& sql) const
{
    const auto rows = Query(sql);
    if (rows.size() != 1 || rows[0].size() != 1) throw std::runtime_error(sql + ": not one value");
    return rows[0][0];
}

void TestDatabase::Execute(const std::string& sql) const
{
    Query(sql);
}

std::string TestDatabase::Everything() const
{
    // Recent changes may still be only in the write-ahead log, so both files are read.
    if (kind_ == DatabaseKind::Sqlite) return ReadFile(location_) + ReadFile(location_ + "-wal");
    std::string all;
    for (const Row& table : Query("SELECT tablename FROM pg_tables WHERE schemaname = current_schema() ORDER BY 1")) {
        // Casts each row as a whole to text, in which bytea columns appear as hex digits.
        // string_agg gives NULL for an empty table, which coalesce turns into an empty string.
        all += Value("SELECT coalesce(string_agg(t::text, ' '), '') FROM " + table[0].value() + " t").value_or("");
    }
    return all;
}

std::unique_ptr<TestDatabase::Hold> TestDatabase::TakeDown() const
{
    // SQLite has one write lock for the whole file, so all three kinds of hold come down to the
    // same lock.
    if (kind_ == DatabaseKind::Sqlite) return std::make_unique<SqliteLock>(location_);
    return std::make_unique<PostgresStopped>();
}

std::unique_ptr<TestDatabase::Hold> TestDatabase::Stall() const
{
    if (kind_ == DatabaseKind::Sqlite) return std::make_unique<SqliteLock>(location_);
    return std::make_unique<PostgresFrozen>();
}

std::unique_ptr<TestDatabase::Hold> TestDatabase::LockWrites() const
{
    if (kind_ == DatabaseKind::Sqlite) return std::make_unique<SqliteLock>(location_);
    return std::make_unique<PostgresLock>(location_);
}

// Copies the shared cluster, starting it if need be; dir_ is declared before port_ and so is ready
// for the script.
PostgresStandby::PostgresStandby()
    : port_(Run(ClusterScript() + " replica " + dir_.Path() + " " + SharedCluster().Port()))
{}

PostgresStandby::~PostgresStandby()
{
    try {
        Run(ClusterScript() + " stop " + dir_.Path());
    } catch (const std::exception&) {
        // Its files go with the folder; a server left running stops with the machine.
    }
}

std::string PostgresStandby::Location(const TestDatabase& primary) const
{
    const std::string& url = primary.Location();
    // Keeps the part from the last slash, such as "/test_3", and puts the standby's address before
    // it. The primary must be a PostgreSQL database, as a SQLite path would leave a file name
    // here.
    return "postgresql://tally@127.0.0.1:" + port_ + url.substr(url.rfind('/'));
}
