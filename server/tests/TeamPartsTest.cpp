// The dashboard team's parts without a server: the route table against the routes the
// dashboard has, passwords as Argon2id, the session cookie's reading, the slowing of
// failed sign-ins.
#include "dashboard/DashboardService.h"
#include "dashboard/Gate.h"
#include "dashboard/Roles.h"
#include "dashboard/Secrets.h"
#include "dashboard/Sessions.h"
#include "dashboard/SignInThrottle.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(TeamParts, EveryRouteHasItsLineAndEveryLineItsRoute)
{
    TeamSettings team;
    team.database = "unused.sqlite3";
    // The object serves no request here; only its list of routes is read.
    DashboardService dashboard(TALLY_DASHBOARD_FILES, "unused.sqlite3", DashboardAccess(""), team);
    std::set<std::pair<http::verb, std::string>> routes;
    for (const HttpRoute& route : dashboard.Routes()) {
        for (const http::verb method : route.methods) {
            const RouteRole* line = RouteRoleOf(method, route.path);
            // The line is read right below, so a route without one has to end the test here.
            ASSERT_NE(line, nullptr) << route.path;
            // HEAD goes by the line of GET, so it is recorded under GET, the method that line
            // carries.
            routes.emplace(method == http::verb::head ? http::verb::get : method, std::string(line->path));
            // Only the page's files go by the line of every file.
            if (line->path == "/*") {
                // An API or export route whose own line was forgotten would fall through to this
                // wildcard and still pass the null check above; these checks catch it.
                EXPECT_EQ(method == http::verb::get || method == http::verb::head, true) << route.path;
                EXPECT_FALSE(route.path.starts_with("/api/")) << route.path;
                EXPECT_FALSE(route.path.ends_with(".csv") || route.path.ends_with(".ndjson")) << route.path;
            }
        }
    }
    // The other direction: a line left behind by a removed or renamed route matches nothing
    // recorded above.
    for (const RouteRole& line : RouteRoles()) {
        EXPECT_TRUE(routes.contains({line.method, std::string(line.path)})) << "no route for the line " << line.path;
    }
    // A POST to no route has no line: the gate asks for a signed-in caller, then it is 404 or 405.
    EXPECT_EQ(RouteRoleOf(http::verb::post, "/api/nothing"), nullptr);
    // Pointers are compared, so HEAD has to find the very entry that GET finds, not one that looks
    // alike.
    EXPECT_EQ(RouteRoleOf(http::verb::head, "/api/summary"), RouteRoleOf(http::verb::get, "/api/summary"));
    EXPECT_EQ(RouteRoleOf(http::verb::get, "/api/nothing")->path, "/*");
}

TEST(TeamParts, PasswordsAreArgon2idHashesInLibsodiumsForm)
{
    const std::string password = "a long enough password";
    const std::string hash = HashPassword(password, PasswordCost::Minimum);
    EXPECT_TRUE(hash.starts_with("$argon2id$")) << hash;
    EXPECT_EQ(hash.find(password), std::string::npos);
    // Two hashes of one password differ, so a sign-in has to go through PasswordMatches and cannot
    // compare strings.
    EXPECT_NE(HashPassword(password, PasswordCost::Minimum), hash) << "each hash has a salt of its own";
    EXPECT_TRUE(PasswordMatches(hash, password));
    // A changed case, a trailing space, nothing at all and a mere beginning: folding, trimming or
    // cutting the input would let one of them in.
    for (const std::string wrong : {"a long enough passworD", "a long enough password ", "", "a long enough"}) {
        EXPECT_FALSE(PasswordMatches(hash, wrong)) << wrong;
    }
    // A stored value that is no hash counts as a password that does not match, not as an
    // exception.
    EXPECT_FALSE(PasswordMatches("not a hash", password));
    // Made at the tests' cost, it is made again at the default cost on the next sign-in.
    EXPECT_FALSE(PasswordNeedsRehash(hash, PasswordCost::Minimum));
    EXPECT_TRUE(PasswordNeedsRehash(hash, PasswordCost::Interactive));
}

TEST(TeamParts, TheSessionCookieIsFoundAmongOthers)
{
    // The name has to match whole, so a longer name that begins with it or ends in it is passed
    // over. No session cookie and a name without a value both give an empty string.
    const std::pair<std::string, std::string> cases[] = {
        {"tally_session=abc", "abc"},
        {"theme=dark; tally_session=abc; lang=en", "abc"},
        {"theme=dark;tally_session=abc", "abc"},
        {"tally_session_old=x; tally_session=abc", "abc"},
        {"xtally_session=abc", ""},
        {"", ""},
        {"tally_session", ""},
    };
    for (const auto& [header, value] : cases) EXPECT_EQ(SessionCookieOf(header), value) << header;
    // Secure appears only when the second argument is true; a browser would not send such a cookie
    // back over plain HTTP.
    EXPECT_EQ(SessionCookieHeader("v", true, 60),
              "tally_session=v; Path=/; Max-Age=60; HttpOnly; SameSite=Strict; Secure");
    EXPECT_EQ(SessionCookieHeader("v", false, 60), "tally_session=v; Path=/; Max-Age=60; HttpOnly; SameSite=Strict");
    EXPECT_NE(CsrfTokenOf("a"), CsrfTokenOf("b"));
    EXPECT_EQ(RandomToken().size(), 43u);
    EXPECT_NE(RandomToken(), RandomToken());
}

TEST(TeamParts, OnlyTheNamedProxyIsBelievedAboutTheClientAndHttps)
{
    const struct {
        std::string proxy, peer, forwardedFor, proto;
        std::string address;
        bool secure;
    } cases[] = {
        {"", "127.0.0.1", "", "", "127.0.0.1", false},
        {"", "127.0.0.1", "203.0.113.9", "https", "127.0.0.1", false},  // no proxy named: a client's own claim
        {"10.0.0.2", "10.0.0.7", "203.0.113.9", "https", "10.0.0.7", false},  // not the proxy
        {"10.0.0.2", "10.0.0.2", "203.0.113.9", "https", "203.0.113.9", true},
        // The client may send a header of its own; the proxy appends the address it saw.
        {"10.0.0.2", "10.0.0.2", "192.0.2.1, 203.0.113.9", "http", "203.0.113.9", false},
        {"10.0.0.2", "10.0.0.2", "192.0.2.1,203.0.113.9 ", " https ", "203.0.113.9", true},
        {"10.0.0.2", "10.0.0.2", "", "", "10.0.0.2", false},
    };
    for (const auto& c : cases) {
        HttpRequest request;
        request.peer = c.peer;
        request.forwardedFor = c.forwardedFor;
        request.forwardedProto = c.proto;
        Caller caller;
        PlaceCaller(request, c.proxy, caller);
        EXPECT_EQ(caller.address, c.address) << c.proxy << " " << c.peer << " " << c.forwardedFor;
        EXPECT_EQ(caller.secure, c.secure) << c.proxy << " " << c.peer << " " << c.proto;
    }
}

TEST(TeamParts, EachFailedSignInBeyondTheFreeOnesDoublesTheWait)
{
    // Four failures are free; from the fifth on the wait is 1000 ms, doubled by each further one.
    // Ten give 1000 * 32 = 32000, and eleven would give 64000 but stop at 60000. The entry for
    // 1000 failures shows that the doubling must not overflow.
    const std::pair<std::int64_t, std::int64_t> name[] = {{0, 0},      {4, 0},      {5, 1000},   {6, 2000},
                                                          {10, 32000}, {11, 60000}, {40, 60000}, {1000, 60000}};
    for (const auto& [failures, wait] : name) EXPECT_EQ(NameWaitMs(failures), wait) << failures;
    // The same doubling under a higher ceiling: 13 failures give 1000 * 256 = 256000, and 14 would
    // give 512000 but stop at 300000.
    const std::pair<std::int64_t, std::int64_t> address[] = {
        {4, 0}, {5, 1000}, {13, 256000}, {14, 300000}, {1000, 300000}};
    for (const auto& [failures, wait] : address) EXPECT_EQ(AddressWaitMs(failures), wait) << failures;
}

}  // namespace
