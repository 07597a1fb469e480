#pragma once
// Who may do what on the dashboard: the three roles of the studio's people, and the least
// role of each route, one line per route (docs/dashboard-api.md lists the same table).
#include <boost/beast/http/verb.hpp>

#include <optional>
#include <span>
#include <string_view>

namespace http = boost::beast::http;

// In order: each role may do what the one before it may.
enum class Role {
    Anyone,  // routes only: before sign-in (the sign-in page, its answer, a shared link)
    Viewer,  // every figure and view
    Analyst,  // also the exports and notes
    Admin,  // also people, tokens, links, alert rules, a machine's export or forget
};

std::string_view RoleName(Role role);
// viewer, analyst or admin.
std::optional<Role> ParseRole(std::string_view name);

struct RouteRole {
    http::verb method;  // GET also stands for HEAD; POST changes something
    std::string_view path;  // "/*": every file of the page not named on a line of its own
    Role least;
};

std::span<const RouteRole> RouteRoles();

// The line of a request: the route's own, else the page's files' for a GET (a request
// for no route then reaches its 404 only once signed in); nothing for a POST to no route.
const RouteRole* RouteRoleOf(http::verb method, std::string_view path);
