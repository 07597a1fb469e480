#pragma once
// The server's settings: each from a command-line flag, else from its environment
// variable, else its default.
#include "dashboard/Roles.h"
#include "dashboard/Secrets.h"

#include <chrono>
#include <cstdint>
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
    // How long a report waits for the database before it is answered 503; writes that have
    // waited longer make /healthz answer 503.
    std::chrono::milliseconds storeTimeout{10000};
    // Answer 200 without storing: only to measure the server without its database.
    bool store = true;
    // Receive reports (else a server of the dashboard alone), and fold them into the
    // dashboard's roll-ups (on PostgreSQL one storing server folds at a time).
    bool ingest = true;
    bool fold = true;

    // The machine key's file (privacy/MachineKey.h); empty: beside an SQLite database
    // (DATABASE.key). PostgreSQL needs one named.
    std::string secretFile;
    // Days that what identifies a machine is kept; day-level figures stay.
    int keepDays = 395;

    // SQLite: the folder the server copies its database into, every backupEvery, keeping
    // the newest backupKeep copies (backup/); empty: no backups of its own.
    std::string backupDir;
    std::chrono::milliseconds backupEvery{86400 * 1000};
    std::size_t backupKeep = 7;

    // The studio's dashboard, on a listener of its own: the ingest port faces every
    // player, this one only the studio.
    bool dashboard = true;
    std::string dashboardHost = "127.0.0.1";
    unsigned short dashboardPort = 8081;
    // Where the dashboard reads, read-only; empty: the database.
    std::string dashboardDatabase;
    // The token the dashboard asks for, given as such (environment only) or as a file
    // read at start: an admin's, for the browser's prompt and for scripts.
    std::string dashboardToken;
    std::string dashboardTokenFile;
    // The reverse proxy in front of the dashboard: from it alone X-Forwarded-For and
    // X-Forwarded-Proto are believed.
    std::string dashboardProxy;
    // What hashing a person's password costs (Argon2id).
    PasswordCost passwordCost = PasswordCost::Interactive;
    // The page, its script, styles and charting library; empty: the "dashboard" folder
    // beside the program.
    std::string dashboardFiles;

    // Alerts (alerts/): the file of receivers, rules and digests (empty: those of the
    // page alone), the folder of the receivers' secret files, and the certificates that
    // webhooks' and mail servers' are checked against (empty: the system's).
    std::string alertsFile;
    std::string alertSecrets;
    std::string alertCaFile;
};

// The machine key's file for these settings: --secret-file, else DATABASE.key beside an
// SQLite database; empty for PostgreSQL without --secret-file.
std::string SecretFileOf(const Settings& settings);

// Whether a listener on this address is reached from this machine alone.
bool IsLoopbackHost(const std::string& host);

class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// tallyserver machine export|forget: one machine's data, named by the plug-in's hash or
// by the text of a message it sent.
struct MachineCommand {
    bool forget = false;  // else export
    std::string md5;
    std::string message;
};

// tallyserver user add|list|remove|password: the dashboard's people. Passwords are read
// from the terminal (not shown) or from standard input, never from the command line.
struct UserCommand {
    enum class Verb { Add, List, Remove, Password, Role } verb = Verb::List;
    std::string name;
    std::optional<Role> role;
};

// tallyserver expire: one pass of the retention window now, or as if today were this UTC
// day number (no later than the real today).
struct ExpireCommand {
    std::optional<std::int64_t> today;
};

// tallyserver backup [DIR]: one copy of the SQLite database now, into DIR (else
// --backup-dir). tallyserver restore FILE: the database replaced by that copy.
struct BackupCommand {
    std::string folder;
};
struct RestoreCommand {
    std::string copy;
};

// What the command line asks for: a run with these settings, a command, the help text or
// the version.
struct Invocation {
    Settings settings;
    std::optional<MachineCommand> machine;
    std::optional<ExpireCommand> expire;
    std::optional<BackupCommand> backup;
    std::optional<RestoreCommand> restore;
    std::optional<UserCommand> user;
    bool help = false;
    bool version = false;
};

// getenv-like: the value of a variable, or nothing.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;

// Throws SettingsError naming the flag or variable at fault.
Invocation ParseInvocation(const std::vector<std::string>& args, const Environment& environment);

std::string HelpText();
