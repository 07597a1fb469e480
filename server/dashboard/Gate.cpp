/*
 * Decides who is asking and whether the request may go on. Admit works out the client's address,
 * identifies the caller by token or session, compares the role with the route's least role, and
 * puts further checks on requests that change something. A response returned from it is a refusal
 * or a redirect to the sign-in page; nullopt lets the request on, with the Caller stored in it for
 * routes to read through CallerOf. Database lookups run on worker threads while the coroutine
 * waits.
 */
#include "Gate.h"

#include "Clock.h"
#include "Filter.h"
#include "JsonAnswer.h"
#include "Log.h"
#include "People.h"
#include "ScriptTokens.h"
#include "Secrets.h"
#include "Sessions.h"

#include <boost/beast/core/string.hpp>

namespace {

// What the database tells of the credentials a request carries.
struct Identified {
    std::optional<ScriptToken> token;
    std::optional<Session> session;
    // Looked up only when neither a token nor a session was found; it also stays false when no
    // lookup was made.
    bool anyPeople = false;
};

std::string Trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return std::string(text);
}

// Parameters after the semicolon and letter case do not matter: "Application/JSON; charset=utf-8"
// passes.
bool IsJson(std::string_view contentType)
{
    return boost::beast::iequals(Trim(contentType.substr(0, contentType.find(';'))), "application/json");
}

// The caller's defaults for a game and days they are kept to: what the request leaves
// out. Whether what it names is within them is the route's to check (Filter).
void AddScopeDefaults(HttpRequest& request, const Caller& caller)
{
    std::map<std::string, std::string, std::less<>> parameters;
    try {
        parameters = ParseQuery(request.query);
    } catch (const FilterError&) {
        return;  // answered 400 by the route
    }
    auto missing = [&](const char* name) {
        // An empty from or to counts as left out. The default is appended after it and wins,
        // because ParseQuery keeps the last value of a name.
        const auto found = parameters.find(name);
        return found == parameters.end() || found->second.empty();
    };
    std::string added;
    // Unlike the days, an empty game counts as named, since it stands for the plain report path;
    // only an absent one is filled in.
    if (caller.game && parameters.find("game") == parameters.end()) added += "&game=" + *caller.game;
    if (caller.fromDay && missing("from")) added += "&from=" + DayText(*caller.fromDay);
    if (caller.toDay && missing("to")) added += "&to=" + DayText(*caller.toDay);
    if (!added.empty()) request.query += request.query.empty() ? added.substr(1) : added;
}

HttpResponse Refusal(unsigned status, const std::string& message)
{
    HttpResponse refusal = JsonError(status, message);
    AddPageHeaders(refusal);
    return refusal;
}

}  // namespace

// The workers are held by reference and must outlive the gate. openCsrf_ is new with each gate, so
// an open dashboard's page loaded before a restart has its changes refused until it is loaded
// again.
DashboardGate::DashboardGate(DashboardAccess access, GateSettings settings, QueryWorkers& team)
    : access_(std::move(access)), settings_(std::move(settings)), team_(team), openCsrf_(RandomToken())
{}

// The reference points into the request when a caller is stored there, so it must not be kept
// longer than the request.
const Caller& CallerOf(const HttpRequest& request)
{
    static const Caller nobody;
    const Caller* caller = std::any_cast<Caller>(&request.caller);
    return caller != nullptr ? *caller : nobody;
}

void PlaceCaller(const HttpRequest& request, const std::string& proxy, Caller& caller)
{
    // The peer's own address and plain HTTP are the starting point; forwarded headers replace them
    // only when the peer is the named proxy, as another client could write anything there.
    caller.address = request.peer;
    caller.secure = false;
    if (proxy.empty() || request.peer != proxy) return;
    // The proxy appends the address it was reached from: the last one is the one it saw.
    const std::string_view forwarded = request.forwardedFor;
    // "a, b" gives b. An empty last entry leaves the peer's address in place.
    const auto comma = forwarded.rfind(',');
    const std::string last = Trim(comma == std::string_view::npos ? forwarded : forwarded.substr(comma + 1));
    if (!last.empty()) caller.address = last;
    caller.secure = Trim(request.forwardedProto) == "https";
}

asio::awaitable<std::optional<HttpResponse>> DashboardGate::Admit(HttpRequest& request) const
{
    Caller caller;
    PlaceCaller(request, settings_.proxy, caller);
    // exchange comes last in the condition, so the flag is set only when the warning is due, and
    // of several requests at once just one logs it.
    if (settings_.proxy.empty() && !request.forwardedFor.empty() && !unnamedProxySaid_.exchange(true)) {
        LogLine(LogLevel::Warning,
                "dashboard: requests from " + request.peer
                    + " carry X-Forwarded-For, which is ignored: behind a reverse proxy, name it "
                      "with --dashboard-proxy (else every sign-in seems to come from the proxy)");
    }
    const RouteRole* line = RouteRoleOf(request.method, request.path);
    // A path without an entry in the role table still needs a Viewer.
    const Role least = line != nullptr ? line->least : Role::Viewer;
    // POST, PUT and DELETE change something.
    const bool change = line != nullptr && line->method != http::verb::get;

    if (least != Role::Anyone) {
        const Presented presented = ReadAuthorization(request.authorization);
        const std::string cookie = SessionCookieOf(request.cookie);
        // The dashboard's token is tried first and needs no database, so it works while the
        // database is down.
        const bool token = presented.kind != Presented::Kind::Nothing && access_.IsToken(presented.secret);
        if (token) {
            caller.kind = Caller::Kind::DashboardToken;
            caller.role = Role::Admin;
            // A Bearer token leaves csrf empty, which skips the CSRF test further down: a browser
            // does not add that header by itself.
            caller.mayChange = true;
            // A browser sends Basic credentials on its own, even from another site's form.
            if (presented.kind == Presented::Kind::Basic) caller.csrf = CsrfTokenOf("basic " + access_.Token());
        } else {
            const bool script = presented.kind == Presented::Kind::Bearer;
            // Credentials that are neither the dashboard's token nor Bearer are not looked up, and
            // the cookie is not tried in their place. The same goes for an unknown Bearer token:
            // it ends in a refusal even beside a good cookie.
            const bool unreadable = presented.kind != Presented::Kind::Nothing && !script;
            Identified identified;
            if (!unreadable && settings_.people) {
                // The worker gets its own copies of the secret and the cookie, as it runs on
                // another thread while this coroutine is suspended.
                auto asking = OnWorker<Identified>(
                    team_, [script, secret = presented.secret, cookie, now = NowMillis()](SqlConnection& db) {
                        Identified found;
                        if (script) {
                            found.token = FindToken(db, secret, now);
                        } else if (!cookie.empty()) {
                            found.session = FindSession(db, cookie, now);
                        }
                        if (!found.token && !found.session) found.anyPeople = AnyPeople(db);
                        return found;
                    });
                try {
                    identified = co_await std::move(asking);
                } catch (const DatabaseError&) {
                    // A failed lookup must end here. Going on would leave anyPeople false, and an
                    // open dashboard would then take the caller for an Admin although people may
                    // exist.
                    HttpResponse refusal = Refusal(503, "the database is unavailable; try again");
                    refusal.headers.emplace_back("Retry-After", "10");
                    co_return refusal;
                }
            }
            if (identified.token) {
                const ScriptToken& found = *identified.token;
                caller.kind = Caller::Kind::Script;
                caller.role = found.scope == TokenScope::Export ? Role::Analyst : Role::Viewer;
                caller.name = found.name;
                caller.game = found.game;
            } else if (identified.session) {
                const Session& session = *identified.session;
                // A session with a person may make changes; one without is a shared link, which
                // may only look.
                caller.kind = session.personId ? Caller::Kind::Person : Caller::Kind::Link;
                caller.role = session.role;
                caller.name = session.name;
                caller.personId = session.personId;
                caller.session = session.idHash;
                // Derived from the cookie itself, so checking a change needs no further lookup.
                caller.csrf = CsrfTokenOf(cookie);
                caller.mayChange = session.personId.has_value();
                if (session.linkId) {
                    caller.game = session.game;
                    caller.fromDay = session.fromDay;
                    caller.toDay = session.toDay;
                }
            } else if (!script && !unreadable && cookie.empty() && Open() && !identified.anyPeople) {
                // Reached only by a request with no credentials at all. One with a stale cookie is
                // refused first and told to drop the cookie; its next request can then come in
                // here.
                caller.kind = Caller::Kind::Open;
                caller.role = Role::Admin;
                caller.mayChange = true;
                caller.csrf = openCsrf_;
            } else {
                // The browser's own prompt for the token while it is the only way in;
                // once there are people, the sign-in page.
                const bool prompt = access_.NeedsToken() && !identified.anyPeople;
                // Only the page itself is redirected, so GET / leads to /signin, while a data
                // request gets a 401 that its script can recognise. no-store keeps the browser
                // from repeating the redirect after sign-in.
                HttpResponse refusal;
                if (!prompt && request.method == http::verb::get
                    && (request.path == "/" || request.path == "/index.html")) {
                    refusal.status = 303;
                    refusal.headers.emplace_back("Location", "/signin");
                    refusal.headers.emplace_back("Cache-Control", "no-store");
                    AddPageHeaders(refusal);
                } else {
                    refusal = Refusal(401, prompt ? "this dashboard needs its token" : "sign in first");
                }
                if (prompt) {
                    refusal.headers.emplace_back("WWW-Authenticate",
                                                 "Basic realm=\"tallyserver dashboard\", charset=\"UTF-8\"");
                }
                // A session that ended: the browser forgets its cookie.
                if (!cookie.empty())
                    refusal.headers.emplace_back("Set-Cookie", SessionCookieHeader("", caller.secure, 0));
                co_return refusal;
            }
        }
        // Relies on the Role values being declared from least to most powerful.
        if (caller.role < least) {
            co_return Refusal(403,
                              "this needs the role " + std::string(RoleName(least)) + " or more; " + caller.Actor()
                                  + " has " + std::string(RoleName(caller.role)));
        }
    }

    // Routes open to Anyone pass through here too: origin and content type are still checked, but
    // mayChange is not, and their csrf was never filled in above.
    if (change) {
        if (least != Role::Anyone && !caller.mayChange) {
            co_return Refusal(403, caller.Actor() + " may look but not change anything");
        }
        // From the page itself only: a browser names the page that sends a request.
        const std::string own = (caller.secure ? "https://" : "http://") + request.host;
        // An absent header passes, as clients other than browsers send neither. Behind a proxy the
        // scheme comes from X-Forwarded-Proto; were it missing, the https origin of the page would
        // not match.
        if ((!request.origin.empty() && request.origin != own)
            || (!request.fetchSite.empty() && request.fetchSite != "same-origin" && request.fetchSite != "none")) {
            co_return Refusal(403, "a change must come from the dashboard's own page");
        }
        // A DELETE names what goes in its query and has no body to type.
        if (request.method != http::verb::delete_ && !IsJson(request.contentType)) {
            // An HTML form cannot send this type, and a script on another origin needs the
            // server's consent through a CORS preflight first.
            co_return Refusal(415, "a change is sent as application/json");
        }
        if (!caller.csrf.empty() && !SameText(request.csrfToken, caller.csrf)) {
            co_return Refusal(403, "a change must carry the page's X-CSRF-Token");
        }
    }
    // Runs before the caller is moved into the request, and only for callers kept to a game or
    // days.
    if (caller.game || caller.fromDay || caller.toDay) AddScopeDefaults(request, caller);
    request.caller = std::move(caller);
    co_return std::nullopt;
}
