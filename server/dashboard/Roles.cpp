/*
 * Holds one table that pairs a method and a path with the least role that may ask for it, and
 * looks requests up in it. RouteRoleOf finds the line of a request, and RouteRoles hands out the
 * whole table. Role names turn into roles and back through RoleName, so both directions share one
 * spelling. The table is constant, so lookups need no lock, and the pointers and spans returned
 * stay valid for the whole run.
 */
#include "Roles.h"

#include <algorithm>
#include <array>

namespace {

using enum http::verb;

constexpr std::array kRoutes = {
    // The sign-in page and what it needs before anyone is signed in; a shared link's door.
    RouteRole{get, "/signin", Role::Anyone},
    RouteRole{get, "/signin.js", Role::Anyone},
    RouteRole{get, "/dashboard.css", Role::Anyone},
    RouteRole{get, "/team.css", Role::Anyone},
    RouteRole{get, "/favicon.svg", Role::Anyone},
    RouteRole{post, "/api/signin", Role::Anyone},
    RouteRole{get, "/link", Role::Anyone},
    // The page and its views.
    RouteRole{get, "/*", Role::Viewer},
    RouteRole{get, "/api/me", Role::Viewer},
    RouteRole{post, "/api/signout", Role::Viewer},
    RouteRole{get, "/api/status", Role::Viewer},
    RouteRole{get, "/api/summary", Role::Viewer},
    RouteRole{get, "/api/players", Role::Viewer},
    RouteRole{get, "/api/chapters", Role::Viewer},
    RouteRole{get, "/api/sessions", Role::Viewer},
    RouteRole{get, "/api/hardware", Role::Viewer},
    RouteRole{get, "/api/messages", Role::Viewer},
    RouteRole{get, "/api/retention", Role::Viewer},
    RouteRole{get, "/api/compare", Role::Viewer},
    RouteRole{get, "/api/live", Role::Viewer},
    RouteRole{get, "/api/markers", Role::Viewer},
    RouteRole{get, "/export-markers.csv", Role::Viewer},
    RouteRole{get, "/api/digest", Role::Viewer},
    RouteRole{get, "/digest.html", Role::Viewer},
    // Exports and notes.
    RouteRole{get, "/export.csv", Role::Analyst},
    RouteRole{get, "/export.ndjson", Role::Analyst},
    RouteRole{post, "/api/notes", Role::Analyst},
    RouteRole{delete_, "/api/notes", Role::Analyst},
    // Alert receivers, rules and digests.
    RouteRole{get, "/api/alerts", Role::Admin},
    RouteRole{get, "/alerts.html", Role::Admin},
    RouteRole{put, "/api/alerts/receivers", Role::Admin},
    RouteRole{delete_, "/api/alerts/receivers", Role::Admin},
    RouteRole{put, "/api/alerts/rules", Role::Admin},
    RouteRole{delete_, "/api/alerts/rules", Role::Admin},
    RouteRole{put, "/api/alerts/digests", Role::Admin},
    RouteRole{delete_, "/api/alerts/digests", Role::Admin},
    // The team, tokens, links and the audit log.
    RouteRole{get, "/api/people", Role::Admin},
    RouteRole{post, "/api/people", Role::Admin},
    RouteRole{post, "/api/people/update", Role::Admin},
    RouteRole{post, "/api/people/remove", Role::Admin},
    RouteRole{get, "/api/tokens", Role::Admin},
    RouteRole{post, "/api/tokens", Role::Admin},
    RouteRole{post, "/api/tokens/revoke", Role::Admin},
    RouteRole{get, "/api/links", Role::Admin},
    RouteRole{post, "/api/links", Role::Admin},
    RouteRole{post, "/api/links/revoke", Role::Admin},
    RouteRole{get, "/api/audit", Role::Admin},
    RouteRole{get, "/audit.csv", Role::Admin},
    // A player's data.
    RouteRole{post, "/api/machine", Role::Admin},
    RouteRole{post, "/api/machine/export", Role::Admin},
    RouteRole{post, "/api/machine/forget", Role::Admin},
};

}  // namespace

std::string_view RoleName(Role role)
{
    switch (role) {
    case Role::Anyone: return "anyone";
    case Role::Viewer: return "viewer";
    case Role::Analyst: return "analyst";
    case Role::Admin: return "admin";
    }
    // Reached only by a value outside the enum.
    return "";
}

std::optional<Role> ParseRole(std::string_view name)
{
    // Anyone is left out because it belongs to routes, not people: "anyone" gives nullopt, as does
    // "Admin" with its capital letter.
    for (const Role role : {Role::Viewer, Role::Analyst, Role::Admin}) {
        if (name == RoleName(role)) return role;
    }
    return std::nullopt;
}

std::span<const RouteRole> RouteRoles()
{
    return kRoutes;
}

const RouteRole* RouteRoleOf(http::verb method, std::string_view path)
{
    // The table has no HEAD lines, so HEAD is looked up as GET and needs the same role.
    const http::verb asked = method == head ? get : method;
    const auto own = std::find_if(kRoutes.begin(), kRoutes.end(),
                                  [&](const RouteRole& line) { return line.method == asked && line.path == path; });
    if (own != kRoutes.end()) return &*own;
    // POST /api/summary ends here with nullptr, since that path is listed for GET alone; the
    // caller has to check for null.
    if (asked != get) return nullptr;
    return &*std::find_if(kRoutes.begin(), kRoutes.end(), [](const RouteRole& line) { return line.path == "/*"; });
}
