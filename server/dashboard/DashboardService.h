#pragma once
// The studio's dashboard: its page, script, styles and charting library from the files
// installed beside the server, and the JSON answers the page fetches (see
// docs/dashboard-api.md), each behind the access check. The routes of the dashboard's
// own listener.
#include "Access.h"
#include "Metrics.h"
#include "http/HttpMessages.h"
#include "QueryWorkers.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class DashboardService {
public:
    // files: the folder of index.html and the rest; throws std::runtime_error when it
    // lacks the page. location: the database, as the server's --database names it.
    // writeLocation: where the studio's notes and alert settings are written (the storing
    // server's database); empty on a server that does not store. backups: where
    // /api/status reads the server's own backups, when it makes them.
    DashboardService(const std::string& files, const std::string& location, DashboardAccess access,
                     const std::string& writeLocation = "", const Metrics* backups = nullptr);

    std::vector<HttpRoute> Routes();
    // Answers 401 to every request without the token, when there is one.
    HttpGate Gate() const;
    bool NeedsToken() const { return access_.NeedsToken(); }

private:
    struct File {
        std::string contentType;
        std::string content;
    };

    std::map<std::string, File> files_;  // by path: "/", "/dashboard.js", "/vendor/chart.umd.min.js"
    DashboardAccess access_;
    const Metrics* backups_;
    QueryWorkers workers_;
    std::unique_ptr<QueryWorkers> writers_;
};

// The "dashboard" folder beside the running program.
std::string DefaultDashboardFiles();

// Headers that keep the browser to the dashboard's own files: no inline or foreign
// scripts, no framing, no referrer.
void AddPageHeaders(HttpResponse& response);
