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
#include "dashboard/DashboardService.h"
#include "storage/ReportStore.h"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>

namespace {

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

// Runs until SIGTERM or SIGINT has been handled; true when every request in flight
// was answered. dashboard is null when there is none.
bool Serve(asio::io_context& io, const Settings& settings, std::size_t maxConnections, Metrics& metrics,
           GroupCommit* store, DashboardService* dashboard)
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
        const auto endpoint = server->Listen(settings.dashboardHost, settings.dashboardPort);
        LogLine(LogLevel::Info,
                "dashboard on " + Describe(endpoint) + (dashboard->NeedsToken() ? ", token required" : ", no token"));
    }
    auto& ingest =
        servers.emplace_back(std::make_unique<HttpServer>(io, IngestRoutes(settings, metrics, store), limits, events));
    const auto endpoint = ingest->Listen(settings.listenHost, settings.listenPort);
    LogLine(LogLevel::Info, "listening on " + Describe(endpoint) + ", reports at " + settings.ingestPath);

    // Stopping runs on a strand of its own: the signal, the drain deadline and the count
    // of listeners still draining, which each listener's last connection brings down from
    // whichever network thread it closed on.
    const auto stopping = asio::make_strand(io);
    asio::signal_set signals(stopping, SIGTERM, SIGINT);
    asio::steady_timer deadline(stopping);
    std::size_t draining = servers.size();
    bool clean = true;  // read once every network thread has ended
    signals.async_wait([&](const boost::system::error_code& error, int number) {
        if (error) return;
        LogLine(LogLevel::Info,
                std::string("stopping on ") + (number == SIGTERM ? "SIGTERM" : "SIGINT")
                    + ": finishing the requests in flight");
        deadline.expires_after(settings.drainTimeout);
        deadline.async_wait([&](const boost::system::error_code& expired) {
            if (expired) return;
            LogLine(LogLevel::Warning, "requests still in flight after the drain timeout; stopping anyway");
            clean = false;
            io.stop();
        });
        for (auto& server : servers) {
            server->Drain([&] {
                asio::post(stopping, [&] {
                    if (--draining == 0) deadline.cancel();
                });
            });
        }
    });
    for (auto& server : servers) server->Start();

    std::vector<std::jthread> threads;
    for (unsigned i = 1; i < settings.threads; ++i) threads.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& thread : threads) thread.join();
    return clean;
}

int Run(const Settings& settings)
{
    if (!CodePageDecoder::For(1252)) {
        LogLine(LogLevel::Error, "iconv has no Windows-1252 converter (are glibc's gconv modules installed?)");
        return 1;
    }
    // Each dashboard connection may hold the file of an export it sends.
    const std::size_t reserved = kOwnFiles + (settings.store && settings.dashboard ? 2 * kDashboardConnections : 0);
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
                limit + " leaves room for " + std::to_string(budget.connections)
                    + " report connections: --max-connections lowered from " + std::to_string(settings.maxConnections)
                    + " (raise the limit with ulimit -n, or LimitNOFILE= in a systemd unit)");
    }
    Metrics metrics;
    asio::io_context io(static_cast<int>(settings.threads));
    if (!settings.store) {
        LogLine(LogLevel::Warning, "--no-store: reports are answered 200 and NOT stored (and no dashboard)");
        return Serve(io, settings, budget.connections, metrics, nullptr, nullptr) ? 0 : 1;
    }
    std::unique_ptr<ReportStore> database;
    bool migrated = false;
    try {
        database = std::make_unique<ReportStore>(settings.database);
        database->Migrate();
        migrated = true;
    } catch (const SchemaTooNew& error) {
        LogLine(LogLevel::Error, error.what());
        return 1;
    } catch (const DatabaseError& error) {
        if (!database) {
            LogLine(LogLevel::Error, error.what());
            return 1;
        }
        // A database server that is not up yet: reports get 503 until it is.
        LogLine(LogLevel::Error, std::string(error.what()) + "; retrying");
    }
    LogLine(LogLevel::Info, "storing reports in " + database->Name());
    std::unique_ptr<DashboardService> dashboard;
    if (settings.dashboard) {
        const std::string files = settings.dashboardFiles.empty() ? DefaultDashboardFiles() : settings.dashboardFiles;
        try {
            dashboard = std::make_unique<DashboardService>(
                files, settings.database,
                DashboardAccess(LoadToken(settings.dashboardToken, settings.dashboardTokenFile)));
        } catch (const std::runtime_error& error) {
            LogLine(LogLevel::Error, error.what());
            return 1;
        }
    }
    bool clean = false;
    {
        GroupCommit store(std::move(database), migrated, metrics, settings.maxBatch,
                          [&io](std::function<void()> outcomes) { asio::post(io, std::move(outcomes)); });
        clean = Serve(io, settings, budget.connections, metrics, &store, dashboard.get());
    }
    LogLine(LogLevel::Info, clean ? "stopped" : "stopped with requests unanswered");
    return clean ? 0 : 1;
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
    try {
        return Run(invocation.settings);
    } catch (const std::exception& error) {
        LogLine(LogLevel::Error, error.what());
        return 1;
    }
}
