#pragma once
// The least role each of the dashboard's routes asks for, in one place. Today one token
// allows every route; a dashboard with people and roles checks these.
#include <string_view>

enum class Role { Viewer, Analyst, Admin };

struct RouteRole {
    std::string_view method;  // "GET" covers HEAD
    std::string_view path;
    Role least;
};

constexpr RouteRole kRouteRoles[] = {
    {"GET", "/api/markers", Role::Viewer},         {"GET", "/export-markers.csv", Role::Viewer},
    {"GET", "/api/digest", Role::Viewer},          {"GET", "/digest.html", Role::Viewer},
    {"POST", "/api/notes", Role::Analyst},         {"DELETE", "/api/notes", Role::Analyst},
    {"GET", "/api/alerts", Role::Admin},           {"GET", "/alerts.html", Role::Admin},
    {"PUT", "/api/alerts/receivers", Role::Admin}, {"DELETE", "/api/alerts/receivers", Role::Admin},
    {"PUT", "/api/alerts/rules", Role::Admin},     {"DELETE", "/api/alerts/rules", Role::Admin},
    {"PUT", "/api/alerts/digests", Role::Admin},   {"DELETE", "/api/alerts/digests", Role::Admin},
};
