#pragma once
// The studio's dashboard: its page, script, styles and charting library from the files
// installed beside the server, and the JSON answers the page fetches (see
// docs/dashboard-api.md), each behind the access check. The routes of the dashboard's
// own listener.
#include "Access.h"
#include "Metrics.h"
#include "Gate.h"
#include "JsonAnswer.h"
#include "QueryWorkers.h"
#include "Secrets.h"
#include "TeamService.h"
#include "http/HttpMessages.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

// Who may use the dashboard, and where its people are kept.
struct TeamSettings {
    // The database that takes the team's writes (the server's --database, never a standby).
    std::string database;
    // The machine key's file; empty: none (no shared links, no machine from the page).
    std::string keyFile;
    PasswordCost cost = PasswordCost::Interactive;
    GateSettings gate;
};

class DashboardService {
public:
    // files: the folder of index.html and the rest; throws std::runtime_error when it
    // lacks the page. location: where the figures are read, as the server's
    // --dashboard-database (or --database) names it. writeLocation: where the studio's notes
    // and alert settings are written (the storing server's database); empty on a server
    // that does not store. backups: where /api/status reads the server's own backups, when
    // it makes them.
    DashboardService(const std::string& files, const std::string& location, DashboardAccess access, TeamSettings team,
                     const std::string& writeLocation = "", const Metrics* backups = nullptr);

    std::vector<HttpRoute> Routes();
    // Lets each request on as far as its caller's role allows (dashboard/Gate.h).
    HttpGate Gate() const;
    bool NeedsToken() const { return gate_.NeedsToken(); }
    bool Open() const { return gate_.Open(); }

private:
    struct File {
        std::string contentType;
        std::string content;
    };

    std::map<std::string, File> files_;  // by path: "/", "/dashboard.js", "/vendor/chart.umd.min.js"
    const Metrics* backups_;
    QueryWorkers workers_;
    std::unique_ptr<QueryWorkers> writers_;
    QueryWorkers team_;
    DashboardGate gate_;
    TeamService teamService_;
};

// The "dashboard" folder beside the running program.
std::string DefaultDashboardFiles();
