// The dashboard's team over HTTP from the real server: every route against every kind of
// caller (the table of dashboard/Roles.h), cross-site requests refused, sign-in guessing
// slowed, scripts' tokens and shared links kept to their scope and refused once revoked
// or ended, the audit log, and no password in the clear anywhere.
#include "Fixtures.h"
#include "dashboard/Filter.h"
#include "dashboard/Roles.h"

#include <nlohmann/json.hpp>

#include <regex>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::vector<std::string> kFast = {"--password-cost", "minimum"};
const std::string kAdminToken = "c0ffee15c0ffee15c0ffee15";
const std::string kOwnOrigin = "Origin: http://127.0.0.1\r\n";

std::string HeaderOf(const HttpAnswer& answer, const std::string& name)
{
    const std::regex line("\r\n" + name + ": ([^\r]*)", std::regex::icase);
    std::smatch match;
    return std::regex_search(answer.head, match, line) ? match[1].str() : std::string();
}

// A way in and what it sends with every request.
struct Visitor {
    std::string label;
    std::string headers;  // "Cookie: ...\r\n", "Authorization: ...\r\n" or none
    std::string csrf;
};

class Team : public OnEachDatabase {
protected:
    // tallyserver user VERB NAME ..., the password on standard input; its exit status.
    int User(const std::vector<std::string>& words, const std::string& input = "")
    {
        std::vector<std::string> argv = {ServerBinary(), "user"};
        argv.insert(argv.end(), words.begin(), words.end());
        argv.insert(argv.end(), {"--database", database.Location(), "--password-cost", "minimum"});
        ChildProcess command(argv, {}, dir / "user.out", true);
        command.WriteInput(input);
        command.CloseInput();
        const int code = command.Wait(60s).value_or(-1);
        output = ReadFile(dir / "user.out");
        return code;
    }

    // Signs in; the visitor with the session's cookie and CSRF token.
    Visitor SignIn(unsigned short port, const std::string& name, const std::string& password)
    {
        const HttpAnswer answer = Request(port, "POST", "/api/signin", Credentials(name, password),
                                          kOwnOrigin + "Content-Type: application/json\r\n");
        EXPECT_EQ(answer.status, 200) << answer.body;
        const std::string cookie = HeaderOf(answer, "Set-Cookie");
        Visitor visitor{name, "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n", ""};
        visitor.csrf = Me(port, visitor)["csrf"];
        return visitor;
    }

    static std::string Credentials(const std::string& name, const std::string& password)
    {
        return json{{"name", name}, {"password", password}}.dump();
    }

    static json Me(unsigned short port, const Visitor& visitor)
    {
        const HttpAnswer me = Request(port, "GET", "/api/me", "", visitor.headers);
        EXPECT_EQ(me.status, 200) << me.body;
        return json::parse(me.body, nullptr, false);
    }

    // A change as the page sends it.
    static HttpAnswer Change(unsigned short port, const Visitor& visitor, const std::string& path, const json& body)
    {
        return Request(port, "POST", path, body.dump(),
                       visitor.headers + kOwnOrigin + "Content-Type: application/json\r\nX-CSRF-Token: " + visitor.csrf
                           + "\r\n");
    }

    TempDir dir;
    std::string output;
};

// Whether the gate refused the request for who asked (not a route's own 400 or 404).
bool Refused(const HttpAnswer& answer)
{
    return answer.status == 401
        || (answer.status == 403
            && (answer.body.find("this needs the role") != std::string::npos
                || answer.body.find("may look but not change") != std::string::npos));
}

TEST_P(Team, EveryRouteAgainstEveryRole)
{
    TestServer server(database.Location(), kFast);
    const unsigned short port = server.DashboardPort();
    for (const char* role : {"viewer", "analyst", "admin"}) {
        ASSERT_EQ(
            User({"add", std::string(role) + "-one", "--role", role}, "password of a " + std::string(role) + "\n"), 0)
            << output;
    }
    std::vector<Visitor> visitors = {{"nobody", "", ""}};
    for (const char* role : {"viewer", "analyst", "admin"}) {
        visitors.push_back(SignIn(port, std::string(role) + "-one", "password of a " + std::string(role)));
    }
    const Visitor admin = visitors.back();
    for (const char* scope : {"read", "export"}) {
        const HttpAnswer made = Change(port, admin, "/api/tokens", {{"name", scope}, {"scope", scope}});
        ASSERT_EQ(made.status, 200) << made.body;
        visitors.push_back({std::string("token ") + scope,
                            "Authorization: Bearer " + json::parse(made.body)["token"].get<std::string>() + "\r\n",
                            ""});
    }
    const HttpAnswer link = Change(port, admin, "/api/links", {{"name", "publisher"}, {"game", ""}});
    ASSERT_EQ(link.status, 200) << link.body;
    const HttpAnswer opened = Request(port, "GET", json::parse(link.body)["path"]);
    ASSERT_EQ(opened.status, 303) << opened.body;
    const std::string cookie = HeaderOf(opened, "Set-Cookie");
    visitors.push_back({"link", "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n", ""});
    visitors.back().csrf = Me(port, visitors.back())["csrf"];

    // What each may: the least role of the route, and no change for tokens and links.
    const std::map<std::string, Role> roles = {{"nobody", Role::Anyone},       {"viewer-one", Role::Viewer},
                                               {"analyst-one", Role::Analyst}, {"admin-one", Role::Admin},
                                               {"token read", Role::Viewer},   {"token export", Role::Analyst},
                                               {"link", Role::Viewer}};
    std::vector<const RouteRole*> last;  // sign-out ends the session: asked after the rest
    for (const bool ending : {false, true}) {
        for (const RouteRole& line : RouteRoles()) {
            if ((line.path == "/api/signout") != ending) continue;
            const bool post = line.method == http::verb::post;
            const std::string path = line.path == "/*" ? "/dashboard.js" : std::string(line.path);
            for (const Visitor& visitor : visitors) {
                const Role role = roles.at(visitor.label);
                const bool reader = visitor.label.starts_with("token") || visitor.label == "link";
                const bool allowed = line.least == Role::Anyone || (role >= line.least && !(post && reader));
                const HttpAnswer answer = post ? Change(port, visitor, path, json::object())
                                               : Request(port, "GET", path, "", visitor.headers);
                EXPECT_EQ(Refused(answer), !allowed) << (post ? "POST " : "GET ") << path << " by " << visitor.label
                                                     << ": " << answer.status << " " << answer.body;
            }
        }
    }
    // A signed-out session is no way in.
    EXPECT_EQ(Request(port, "GET", "/api/summary", "", visitors[1].headers).status, 401);
}

TEST_P(Team, ForgedCrossSiteRequestsAreRefused)
{
    TestServer server(database.Location(), kFast, {"TALLYSERVER_DASHBOARD_TOKEN=" + kAdminToken});
    const unsigned short port = server.DashboardPort();
    ASSERT_EQ(User({"add", "ada", "--role", "admin"}, "ada's long password\n"), 0) << output;
    const Visitor ada = SignIn(port, "ada", "ada's long password");
    const std::string add = json{{"name", "bob"}, {"role", "viewer"}, {"password", "bob's long password"}}.dump();
    const std::string json = "Content-Type: application/json\r\n";
    const std::string token = "X-CSRF-Token: " + ada.csrf + "\r\n";
    const std::string basic =
        "Authorization: Basic " + std::string("c3R1ZGlvOmMwZmZlZTE1YzBmZmVlMTVjMGZmZWUxNQ==") + "\r\n";
    const std::pair<std::string, int> forged[] = {
        {ada.headers + kOwnOrigin + json, 403},  // no CSRF token
        {ada.headers + kOwnOrigin + json + "X-CSRF-Token: " + std::string(ada.csrf.size(), 'a') + "\r\n", 403},
        {ada.headers + "Origin: http://evil.example\r\n" + json + token, 403},
        {ada.headers + "Origin: null\r\n" + json + token, 403},
        {ada.headers + "Sec-Fetch-Site: cross-site\r\n" + json + token, 403},
        {ada.headers + "Sec-Fetch-Site: same-site\r\n" + json + token, 403},
        {ada.headers + kOwnOrigin + "Content-Type: text/plain\r\n" + token, 415},  // what a form can send
        {basic + kOwnOrigin + json, 403},  // the browser adds Basic credentials by itself
    };
    for (const auto& [headers, status] : forged) {
        const HttpAnswer answer = Request(port, "POST", "/api/people", add, headers);
        EXPECT_EQ(answer.status, status) << headers << answer.body;
    }
    EXPECT_EQ(database.Value("SELECT count(*) FROM dashboard_people"), "1");
    // The page itself, and a script with the dashboard's token (no browser sends a Bearer token by itself).
    EXPECT_EQ(Request(port, "POST", "/api/people", add, ada.headers + kOwnOrigin + json + token).status, 200);
    EXPECT_EQ(Request(port, "POST", "/api/people/remove", R"({"name": "bob"})",
                      "Authorization: Bearer " + kAdminToken + "\r\n" + json)
                  .status,
              200);
    // A sign-in from another site neither.
    EXPECT_EQ(Request(port, "POST", "/api/signin", Credentials("ada", "ada's long password"),
                      "Origin: http://evil.example\r\n" + json)
                  .status,
              403);
}

TEST_P(Team, GuessingIsSlowedButAPersonWaitsAMinuteAtMost)
{
    TestServer server(database.Location(), kFast);
    const unsigned short port = server.DashboardPort();
    ASSERT_EQ(User({"add", "carla", "--role", "viewer"}, "carla's real password\n"), 0) << output;
    const std::string headers = kOwnOrigin + "Content-Type: application/json\r\n";
    auto tryPassword = [&](const std::string& name, const std::string& password) {
        return Request(port, "POST", "/api/signin", Credentials(name, password), headers);
    };
    for (int i = 0; i < 5; ++i) EXPECT_EQ(tryPassword("carla", "guess " + std::to_string(i)).status, 401);
    // Now every try waits, the right password too: guessing on is useless.
    for (const std::string password : {"guess 5", "carla's real password"}) {
        const HttpAnswer waiting = tryPassword("Carla", password);
        EXPECT_EQ(waiting.status, 429) << waiting.body;
        EXPECT_EQ(HeaderOf(waiting, "Retry-After"), "1");
    }
    // Each failure after the wait doubles it, up to a minute for the name: moved by the clock
    // of the counts (each try as if made once the last wait was over).
    auto waitOver = [&] { database.Execute("UPDATE dashboard_sign_in_failures SET last_at = last_at - 3600000"); };
    const std::string expected[] = {"2", "4", "8", "16", "32", "60", "60"};
    for (const std::string& seconds : expected) {
        database.Execute("UPDATE dashboard_sign_in_failures SET last_at = last_at - 70000 WHERE counted LIKE 'name %'");
        database.Execute("DELETE FROM dashboard_sign_in_failures WHERE counted LIKE 'address %'");
        EXPECT_EQ(tryPassword("carla", "another guess").status, 401);
        EXPECT_EQ(HeaderOf(tryPassword("carla", "another guess"), "Retry-After"), seconds);
    }
    // A minute after the last guess the person is in.
    database.Execute("UPDATE dashboard_sign_in_failures SET last_at = last_at - 60000");
    EXPECT_EQ(tryPassword("carla", "carla's real password").status, 200);
    // Guessing at many names from one address is slowed as well.
    waitOver();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(tryPassword("name" + std::to_string(i), "a guess").status, 401);
    EXPECT_EQ(tryPassword("yet-another-name", "a guess").status, 429);
    // Refused tries are in the audit log, under the name only when it is someone's.
    EXPECT_EQ(
        database.Value("SELECT count(*) FROM dashboard_audit WHERE action = 'sign-in refused' AND subject = 'carla'"),
        "12");
    EXPECT_EQ(database.Value("SELECT count(*) FROM dashboard_audit WHERE subject LIKE 'name%'"), "0");
}

}  // namespace

ON_EACH_DATABASE(Team);
