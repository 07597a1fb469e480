#pragma once
// The gate of the dashboard's listener: finds out who asks (the dashboard's token, a
// script's token, a person's or a shared link's session cookie, or, on loopback without
// token or people, anyone there), and lets them on to a route only as far as the route's
// least role (dashboard/Roles.h) allows. A request that changes something must come from
// the page itself: as JSON, from no other origin, with the session's CSRF token. A
// caller kept to a game and days gets them as the request's defaults.
#include "Access.h"
#include "Caller.h"
#include "QueryWorkers.h"
#include "http/HttpMessages.h"

#include <atomic>
#include <optional>
#include <string>

struct GateSettings {
    // Without a token and without people anyone may use the dashboard (on loopback, not
    // behind a proxy).
    bool openWithoutSignIn = false;
    // The reverse proxy's address: from it alone X-Forwarded-For names the client and
    // X-Forwarded-Proto says whether the page is reached over HTTPS.
    std::string proxy;
    // false: no database keeps people here (a dashboard-only server given no --database):
    // the token, or loopback, alone lets anyone in.
    bool people = true;
};

class DashboardGate {
public:
    // team: the threads that read the people, sessions and tokens.
    DashboardGate(DashboardAccess access, GateSettings settings, QueryWorkers& team);

    asio::awaitable<std::optional<HttpResponse>> Admit(HttpRequest& request) const;
    bool NeedsToken() const { return access_.NeedsToken(); }
    bool Open() const { return settings_.openWithoutSignIn && !access_.NeedsToken(); }

private:
    const DashboardAccess access_;
    const GateSettings settings_;
    QueryWorkers& team_;
    // What an open dashboard's page sends with a change: made at start, so that another
    // site cannot know it.
    const std::string openCsrf_;
    // Said once: a proxy sends X-Forwarded-For, but none is named (every sign-in then seems
    // to come from the proxy's address, and shares its slowing).
    mutable std::atomic<bool> unnamedProxySaid_{false};
};

// Who the gate let in (a Caller of kind Nobody when no gate looked).
const Caller& CallerOf(const HttpRequest& request);

// The client's address and whether it came over HTTPS, as the proxy (when it is the
// peer) tells.
void PlaceCaller(const HttpRequest& request, const std::string& proxy, Caller& caller);
