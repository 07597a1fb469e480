#pragma once
// Who asks the dashboard, as its gate found out (dashboard/Gate.h), for the routes: the
// role, whether they may change anything, what a change must carry against cross-site
// forgery, and the game and days they are kept to.
#include "Roles.h"

#include <cstdint>
#include <optional>
#include <string>

struct Caller {
    enum class Kind {
        Nobody,  // not signed in (routes for anyone only)
        Open,  // a dashboard on loopback with neither token nor people: anyone there
        DashboardToken,  // --dashboard-token-file's, an admin's
        Person,
        Script,  // a script's token
        Link,  // a shared link's session
    };
    Kind kind = Kind::Nobody;
    Role role = Role::Anyone;
    std::string name;  // the person's, token's or link's
    std::optional<std::int64_t> personId;
    bool mayChange = false;
    std::string session;  // the id hash of a person's or link's session
    // What X-CSRF-Token must say on a change; empty when no browser sends the credential
    // by itself (a Bearer token).
    std::string csrf;
    // Kept to one game and perhaps a range of days.
    std::optional<std::string> game;
    std::optional<std::int64_t> fromDay;
    std::optional<std::int64_t> toDay;
    std::string address;  // the client's
    bool secure = false;  // reached over HTTPS (through the proxy)

    // How the audit log names them.
    std::string Actor() const
    {
        switch (kind) {
        case Kind::Open: return "anyone on loopback";
        case Kind::DashboardToken: return "dashboard token";
        case Kind::Script: return "token " + name;
        case Kind::Link: return "link " + name;
        case Kind::Person: return name;
        case Kind::Nobody: break;
        }
        return "not signed in";
    }
};
