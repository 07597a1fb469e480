// tallyserver: receives the plug-in's reports and stores each one durably before
// answering 200. See --help.
#include "ingest/CodePage.h"
#include "ingest/GroupCommit.h"
#include "http/HttpServer.h"
#include "ingest/IngestService.h"
#include "FileLimit.h"
#include "Log.h"
#include "Metrics.h"
#include "Settings.h"
#include "Stopping.h"
#include "alerts/AlertEngine.h"
#include "alerts/CurlHandles.h"
#include "backup/BackupCommands.h"
#include "backup/BackupSchedule.h"
#include "backup/SqliteBackup.h"
#include "dashboard/DashboardService.h"
#include "dashboard/UserCommands.h"
#include "privacy/MachineCommands.h"
#include "privacy/MachineKey.h"
#include "rollup/Folder.h"
#include "storage/DatabaseLocation.h"
#include "storage/ReportStore.h"
#include "storage/SqliteFileLock.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

namespace {

// PostgreSQL: writers on connections of their own. While one waits for its sync the next
// takes the next batch; on two cores more than four cost more than they bring.
constexpr int kPostgresWriters = 4;
// The dashboard's listener serves the studio's browser: a handful of connections.
constexpr std::size_t kDashboardConnections = 64;
// Descriptors beside the connections: the standard streams, the event loop, the
// listeners, the stores' files and connections (SQLite keeps three files open per
// connection, and more for large sorts), the exports being written.
constexpr std::size_t kOwnFiles = 64;

std::string Describe(const asio::ip::tcp::endpoint& endpoint)
{
    const auto address = endpoint.address();
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

// A listener, bound and listening; on failure, logs which one, where and why, and gives
// nothing.
std::optional<asio::ip::tcp::acceptor> Bind(asio::io_context& io, const std::string& host, unsigned short port,
                                            const std::string& what, const std::string& setting)
{
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(host), port);
    try {
        return OpenListener(io, endpoint);
    } catch (const boost::system::system_error& error) {
        std::string hint;
        if (error.code() == asio::error::address_in_use) {
            hint = " (another program listens there, another tallyserver perhaps: stop it, or choose another port)";
        } else if (error.code() == asio::error::access_denied) {
            hint = " (a port below 1024 needs privileges: choose a higher one)";
        } else if (error.code() == boost::system::errc::address_not_available) {
            hint = " (no network interface of this machine has that address)";
        }
        LogLine(LogLevel::Error,
                "cannot listen for " + what + " on " + Describe(endpoint) + " (" + setting
                    + "): " + error.code().message() + hint);
        return std::nullopt;
    }
}

// The log line of a database failure that waiting will not mend.
std::string Unmendable(const DatabaseError& error)
{
    const std::string remedy = Remedy(error);
    return std::string(error.what()) + (remedy.empty() ? "" : "; " + remedy) + ". Waiting will not mend this: stopping";
}

// The listeners bound at start, taken over by their servers.
struct Listeners {
    std::optional<asio::ip::tcp::acceptor> dashboard;
    std::optional<asio::ip::tcp::acceptor> reports;
};

// Serves until stopped; true when every request in flight was answered. store and
// dashboard are null when there is none; without ingest there is no report listener.
bool Serve(asio::io_context& io, const Settings& settings, std::size_t maxConnections, Metrics& metrics,
           Listeners& listeners, Stopping& stopping, GroupCommit* store, const MachineKey* key,
           DashboardService* dashboard)
{
    HttpLimits limits;
    limits.maxConnections = maxConnections;
    limits.requestTimeout = settings.requestTimeout;
    limits.keepAliveTimeout = settings.keepAliveTimeout;
    HttpEvents events;
    events.opened = [&metrics] { metrics.ConnectionOpened(); };
    events.closed = [&metrics] { metrics.ConnectionClosed(); };
    events.timedOut = [&metrics] { metrics.ConnectionTimedOut(); };
    events.failed = [&metrics] { metrics.RequestFailed(); };
    std::vector<std::unique_ptr<HttpServer>> servers;
    if (dashboard != nullptr) {
        HttpLimits studio = limits;
        studio.maxConnections = kDashboardConnections;
        // The connection gauges are the players'; failures count on either listener.
        HttpEvents studioEvents;
        studioEvents.failed = events.failed;
        auto& server = servers.emplace_back(
            std::make_unique<HttpServer>(io, dashboard->Routes(), studio, studioEvents, dashboard->Gate()));
        const auto endpoint = server->Listen(std::move(*listeners.dashboard));
        LogLine(LogLevel::Info,
                "dashboard on " + Describe(endpoint)
                    + (dashboard->NeedsToken() ? ", token required"
                           : dashboard->Open() ? ", no token (open until people are added)"
                                               : ", sign-in required"));
    }
    if (settings.ingest) {
        auto routes = IngestRoutes(settings, metrics, store, key);
        std::string paths;
        for (const HttpRoute& route : routes) {
            if (route.methods == std::vector{http::verb::post}) paths += (paths.empty() ? "" : ", ") + route.path;
        }
        auto& ingest = servers.emplace_back(std::make_unique<HttpServer>(io, std::move(routes), limits, events));
        const auto endpoint = ingest->Listen(std::move(*listeners.reports));
        LogLine(LogLevel::Info, "listening on " + Describe(endpoint) + ", reports at " + paths);
    }

    stopping.Watch(servers);
    for (auto& server : servers) server->Start();
    std::vector<std::jthread> threads;
    for (unsigned i = 1; i < settings.threads; ++i) threads.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& thread : threads) thread.join();
    return stopping.Clean();
}

// The last line of every kind of server; the exit status.
int Stopped(bool clean, const Stopping& stopping)
{
    LogLine(LogLevel::Info, clean ? "stopped" : "stopped with requests unanswered");
    return clean && !stopping.Failed() ? 0 : 1;
}

// Null when it cannot serve (said in the log).
std::unique_ptr<DashboardService> MakeDashboard(const Settings& settings, const std::string& database,
                                                const Metrics& metrics)
{
    const std::string files = settings.dashboardFiles.empty() ? DefaultDashboardFiles() : settings.dashboardFiles;
    try {
        TeamSettings team;
        team.database = settings.database;
        team.keyFile = SecretFileOf(settings);
        team.cost = settings.passwordCost;
        // Open without sign-in only where no one else reaches it: not through a proxy.
        team.gate.openWithoutSignIn = IsLoopbackHost(settings.dashboardHost) && settings.dashboardProxy.empty();
        team.gate.proxy = settings.dashboardProxy;
        // A dashboard-only server named only its figures' database: no people, as before them.
        std::error_code missing;
        team.gate.people = settings.ingest || IsPostgresUrl(settings.database)
            || std::filesystem::exists(settings.database, missing);
        if (!team.gate.people) {
            LogLine(LogLevel::Info, "dashboard: no --database to keep people in (" + settings.database
                                        + " is not there): its token, or loopback, lets people in");
        }
        // The studio's notes and alert settings are written where reports are stored.
        return std::make_unique<DashboardService>(
            files, database, DashboardAccess(LoadToken(settings.dashboardToken, settings.dashboardTokenFile)),
            std::move(team), settings.ingest ? settings.database : std::string(), &metrics);
    } catch (const std::runtime_error& error) {
        LogLine(LogLevel::Error, error.what());
        return nullptr;
    }
}

int Run(const Settings& settings)
{
    if (!CodePageDecoder::For(1252)) {
        LogLine(LogLevel::Error, "iconv has no Windows-1252 converter (are glibc's gconv modules installed?)");
        return 1;
    }
    // Each dashboard connection may hold the file of an export it sends.
    const bool withDashboard = settings.store && settings.dashboard;
    const std::size_t reserved = kOwnFiles + (withDashboard ? 2 * kDashboardConnections : 0);
    const ConnectionBudget budget = FitConnections(settings.maxConnections, reserved);
    const std::string limit = "the open-file limit (" + std::to_string(budget.fileLimit) + ")";
    if (budget.connections == 0) {
        LogLine(LogLevel::Error,
                limit + " leaves no room for connections: raise it above " + std::to_string(reserved)
                    + " (ulimit -n, or LimitNOFILE= in a systemd unit)");
        return 1;
    }
    if (budget.connections < settings.maxConnections) {
        LogLine(LogLevel::Warning,
                limit + " leaves room for " + Counted(budget.connections, "report connection", "report connections")
                    + ": --max-connections lowered from " + std::to_string(settings.maxConnections)
                    + " (raise the limit with ulimit -n, or LimitNOFILE= in a systemd unit)");
    }

    // Held until every connection to the SQLite file has closed (see SqliteFileLock.h).
    UniqueDescriptor fileLock;
    const std::string dashboardDatabase =
        settings.dashboardDatabase.empty() ? settings.database : settings.dashboardDatabase;
    // What start reads comes first, then the listeners: a mistake in either ends the start
    // before anything is made on disk.
    // The loop outlives the dashboard: its query threads hand their answers to the loop's
    // strands until they are joined (an export cut short by the drain timeout, say).
    asio::io_context io(static_cast<int>(settings.threads));
    Metrics metrics;
    std::unique_ptr<DashboardService> dashboard;
    if (withDashboard) {
        dashboard = MakeDashboard(settings, dashboardDatabase, metrics);
        if (!dashboard) return 1;
    }
    std::optional<AlertFile> alertFile;
    if (!settings.alertsFile.empty() && settings.ingest && settings.fold) {
        try {
            alertFile = ReadAlertFile(settings.alertsFile);
        } catch (const AlertConfigError& error) {
            LogLine(LogLevel::Error, error.what());
            return 1;
        }
    }
    if (!settings.backupDir.empty()) {
        if (const auto mistake = BackupFolderMistake(settings.backupDir)) {
            LogLine(LogLevel::Error, *mistake + " (--backup-dir or TALLYSERVER_BACKUP_DIR)");
            return 1;
        }
    }
    // Both are tried, so that every listener that cannot listen is named at once.
    Listeners listeners;
    if (dashboard) {
        listeners.dashboard = Bind(io, settings.dashboardHost, settings.dashboardPort, "the dashboard",
                                   "--dashboard or TALLYSERVER_DASHBOARD");
    }
    if (settings.ingest) {
        listeners.reports =
            Bind(io, settings.listenHost, settings.listenPort, "reports", "--listen or TALLYSERVER_LISTEN");
    }
    if ((dashboard && !listeners.dashboard) || (settings.ingest && !listeners.reports)) return 1;

    Stopping stopping(io, settings.drainTimeout);
    if (!settings.store) {
        LogLine(LogLevel::Warning, "--no-store: reports are answered 200 and NOT stored (and no dashboard)");
        return Stopped(Serve(io, settings, budget.connections, metrics, listeners, stopping, nullptr, nullptr, nullptr),
                       stopping);
    }
    if (!settings.ingest) {
        LogLine(LogLevel::Info, "no reports received here; the dashboard reads " + RedactedUrl(dashboardDatabase));
        return Stopped(
            Serve(io, settings, budget.connections, metrics, listeners, stopping, nullptr, nullptr, dashboard.get()),
            stopping);
    }
    std::unique_ptr<ReportStore> database;
    std::unique_ptr<MachineKey> key;
    const std::string keyFile = SecretFileOf(settings);
    bool madeKey = false;
    try {
        if (!IsPostgresUrl(settings.database)) fileLock = LockSqliteFile(settings.database);
        madeKey = MakeKeyFileIfMissing(keyFile);
        key = std::make_unique<MachineKey>(keyFile);
        database = std::make_unique<ReportStore>(settings.database, key.get());
    } catch (const MachineKeyError& error) {
        LogLine(LogLevel::Error, error.what());
        return 1;
    } catch (const DatabaseError& error) {
        LogLine(LogLevel::Error, error.what());
        return 1;
    }
    LogLine(LogLevel::Info, "storing reports in " + database->Name());
    if (madeKey) {
        LogLine(LogLevel::Info,
                "made a new machine key in " + keyFile + ": back it up apart from the database; every server of "
                    + "this database needs the same file");
    }
    bool migrated = false;
    try {
        database->Migrate();
        migrated = true;
    } catch (const DatabaseError& error) {
        if (!WillPass(error)) {
            LogLine(LogLevel::Error, Unmendable(error));
            // A key made just now for a database keyed before is of no use to anyone.
            if (madeKey && dynamic_cast<const WrongMachineKey*>(&error) != nullptr) std::remove(keyFile.c_str());
            return 1;
        }
        // A database server that is not up yet, say: reports get 503 until it is.
        LogLine(LogLevel::Error, std::string(error.what()) + "; retrying");
    }
    // The roll-ups are kept by the side that writes: a folder per storing server.
    std::optional<Folder> folder;
    if (settings.fold) folder.emplace(settings.database, *key, settings.keepDays);
    // The alerts are judged where the roll-ups are made.
    std::optional<AlertEngine> alerts;
    if (settings.fold) {
        AlertOptions options;
        options.location = settings.database;
        options.file = std::move(alertFile);
        options.secretsFolder = settings.alertSecrets;
        options.machineKeyFile = keyFile;
        options.caFile = settings.alertCaFile;
        const std::filesystem::path folderOfFile = std::filesystem::absolute(settings.database).parent_path();
        options.diskPath =
            IsPostgresUrl(settings.database) ? std::filesystem::temp_directory_path().string() : folderOfFile.string();
        alerts.emplace(std::move(options), metrics);
    }
    std::optional<BackupSchedule> backups;
    if (!settings.backupDir.empty()) {
        backups.emplace(settings.database, *key, settings.backupDir, settings.backupEvery, settings.backupKeep,
                        metrics);
    }
    bool clean = false;
    {
        std::vector<std::unique_ptr<ReportStore>> writers;
        const bool postgres = IsPostgresUrl(settings.database);
        writers.push_back(std::move(database));
        // PostgreSQL: more writers take the next batches while the first waits for its sync.
        for (int i = 1; postgres && i < kPostgresWriters; ++i) {
            writers.push_back(std::make_unique<ReportStore>(settings.database, key.get()));
        }
        GroupCommit store(
            std::move(writers), migrated, metrics, settings.maxBatch, settings.storeTimeout,
            [&io](std::function<void()> outcomes) { asio::post(io, std::move(outcomes)); },
            [&stopping](const DatabaseError& error) { stopping.Fail(Unmendable(error)); });
        clean =
            Serve(io, settings, budget.connections, metrics, listeners, stopping, &store, key.get(), dashboard.get());
    }
    return Stopped(clean, stopping);
}

}  // namespace

int main(int argc, char** argv)
{
    Invocation invocation;
    try {
        invocation = ParseInvocation(std::vector<std::string>(argv + 1, argv + argc), [](const std::string& name) {
            const char* value = std::getenv(name.c_str());
            return value ? std::optional<std::string>(value) : std::nullopt;
        });
    } catch (const SettingsError& error) {
        std::fprintf(stderr, "tallyserver: %s\n", error.what());
        return 2;
    }
    if (invocation.help) {
        std::cout << HelpText();
        return 0;
    }
    if (invocation.version) {
        std::cout << "tallyserver " TALLYSERVER_VERSION "\n";
        return 0;
    }
    const CurlLibrary curl;
    if (invocation.machine) return RunMachineCommand(*invocation.machine, invocation.settings, stdout, std::cerr);
    if (invocation.expire) return RunExpireCommand(*invocation.expire, invocation.settings, std::cerr);
    if (invocation.backup) return RunBackupCommand(*invocation.backup, invocation.settings, std::cerr);
    if (invocation.restore) return RunRestoreCommand(*invocation.restore, invocation.settings, std::cerr);
    if (invocation.user) return RunUserCommand(*invocation.user, invocation.settings, stdin, std::cout, std::cerr);
    try {
        return Run(invocation.settings);
    } catch (const std::exception& error) {
        LogLine(LogLevel::Error, error.what());
        return 1;
    }
}
