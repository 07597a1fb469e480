#pragma once
// Signed-in browsers: a session is a random id in a cookie (HttpOnly, SameSite=Strict,
// Secure over HTTPS); the database keeps only a SHA-256 of it, with the person or shared
// link it is for. A session ends after kSessionIdle without a request, kSessionLongest
// after sign-in, at sign-out, and when its person's password changes or the person (or
// the link) goes. Throws DatabaseError.
#include "Roles.h"
#include "storage/SqlConnection.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

constexpr std::chrono::milliseconds kSessionIdle = std::chrono::hours(12);
constexpr std::chrono::milliseconds kSessionLongest = std::chrono::hours(7 * 24);

constexpr std::string_view kSessionCookie = "tally_session";

// The cookie's value (shown to the browser once); the database keeps its hash.
std::string StartSession(SqlConnection& db, std::optional<std::int64_t> personId, std::optional<std::int64_t> linkId,
                         std::int64_t now);

struct Session {
    std::string idHash;
    // A person's, or a shared link's (then the link's scope).
    std::optional<std::int64_t> personId;
    std::string name;
    Role role = Role::Viewer;
    std::optional<std::int64_t> linkId;
    std::string game;
    std::optional<std::int64_t> fromDay;
    std::optional<std::int64_t> toDay;
    std::int64_t endsAt = 0;  // its last moment, however busy
};

// The live session of a cookie's value, its last use noted (at most once a minute);
// nothing for an unknown, ended or expired one.
std::optional<Session> FindSession(SqlConnection& db, std::string_view cookie, std::int64_t now);
void EndSession(SqlConnection& db, const std::string& idHash);

// The value of the session cookie in a Cookie header; empty when none.
std::string SessionCookieOf(std::string_view cookieHeader);
// The Set-Cookie value that gives a browser the session, or (empty value) takes it away.
std::string SessionCookieHeader(const std::string& value, bool secure, std::int64_t maxAgeSeconds);
// What requests that change something send in X-CSRF-Token with this session's cookie.
std::string CsrfTokenOf(std::string_view cookieValue);
