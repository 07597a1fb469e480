#pragma once
// The server's settings: each from a command-line flag, else from its environment
// variable, else its default.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// The largest --max-body: a report is a few hundred bytes, and each body is read whole.
constexpr std::size_t kMaxBodyLimit = 16 * 1024 * 1024;

struct Settings {
    std::string listenHost = "0.0.0.0";
    unsigned short listenPort = 8080;
    std::string ingestPath = "/collect";
    // Games with a report route of their own, ingestPath/NAME; the plain ingestPath stays,
    // for the game ''.
    std::vector<std::string> games;
    // A file name (SQLite) or a postgresql:// URL.
    std::string database = "reports.sqlite3";
    std::size_t maxBody = 64 * 1024;
    std::size_t maxConnections = 1024;
    // By when a request must be whole: from the accept for a connection's first request,
    // from its first byte for a later one.
    std::chrono::milliseconds requestTimeout{5000};
    // How long an open connection may wait for its next request after an answer.
    std::chrono::milliseconds keepAliveTimeout{15000};
    // How long a stopping server waits for requests in flight.
    std::chrono::milliseconds drainTimeout{30000};
    unsigned threads = 2;
    std::size_t maxBatch = 1000;
    // Answer 200 without storing: only to measure the server without its database.
    bool store = true;
    // Receive reports (else a server of the dashboard alone), and fold them into the
    // dashboard's roll-ups (on PostgreSQL one storing server folds at a time).
    bool ingest = true;
    bool fold = true;

    // The studio's dashboard, on a listener of its own: the ingest port faces every
    // player, this one only the studio.
    bool dashboard = true;
    std::string dashboardHost = "127.0.0.1";
    unsigned short dashboardPort = 8081;
    // Where the dashboard reads, read-only; empty: the database.
    std::string dashboardDatabase;
    // The token the dashboard asks for, given as such (environment only) or as a file
    // read at start. Required when the dashboard listens beyond loopback.
    std::string dashboardToken;
    std::string dashboardTokenFile;
    // The page, its script, styles and charting library; empty: the "dashboard" folder
    // beside the program.
    std::string dashboardFiles;
};

// Whether a listener on this address is reached from this machine alone.
bool IsLoopbackHost(const std::string& host);

class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the command line asks for: a run with these settings, the help text or the version.
struct Invocation {
    Settings settings;
    bool help = false;
    bool version = false;
};

// getenv-like: the value of a variable, or nothing.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;

// Throws SettingsError naming the flag or variable at fault.
Invocation ParseInvocation(const std::vector<std::string>& args, const Environment& environment);

std::string HelpText();
