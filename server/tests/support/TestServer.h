#pragma once
// The real tallyserver program, started for a test on a loopback port of its choosing.
#include "ChildProcess.h"

#include <memory>
#include <string>
#include <vector>

class TestServer {
public:
    // database: what --database gets. args: further flags (the dashboard listens on a
    // loopback port of its own choosing, and the retention window is a hundred years,
    // unless they say otherwise). Waits until it listens.
    // launcher: a program and its arguments that start the server (prlimit, say).
    explicit TestServer(const std::string& database, const std::vector<std::string>& args = {},
                        const std::vector<std::string>& environment = {},
                        const std::vector<std::string>& launcher = {});
    // Ends the server (in a sanitizer tree with SIGTERM, so that LeakSanitizer looks at its
    // end), and fails the test when the server's sanitizer reported anything.
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // The report port; 0 when the server receives no reports (--no-ingest).
    unsigned short Port() const { return port_; }
    // The dashboard's port; 0 when the server has no dashboard.
    unsigned short DashboardPort() const { return dashboardPort_; }
    std::string Log() const { return ReadFile(logFile_); }
    // Sends the signal and waits for the exit code.
    std::optional<int> Stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    ChildProcess& Process() { return *process_; }

private:
    TempDir dir_;
    std::string logFile_;
    std::unique_ptr<ChildProcess> process_;
    unsigned short port_ = 0;
    unsigned short dashboardPort_ = 0;
};

// The server binary under test: the one built here, or TALLY_SERVER_BINARY.
std::string ServerBinary();

// The machine key file a server of this database uses in the tests: DATABASE.key beside
// an SQLite file (the server's default), a file of the test run's own per PostgreSQL
// database, so that every server of one database shares it.
std::string KeyFileOf(const std::string& database);
// args with --secret-file KeyFileOf(database) added when they name a PostgreSQL
// --database and no key file.
std::vector<std::string> WithKeyFile(std::vector<std::string> args);
