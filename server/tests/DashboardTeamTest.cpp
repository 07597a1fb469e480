// The dashboard's team over HTTP from the real server: every route against every kind of
// caller (the table of dashboard/Roles.h), cross-site requests refused, sign-in guessing
// slowed, scripts' tokens and shared links kept to their scope and refused once revoked
// or ended, the audit log, and no password in the clear anywhere.
#include "Fixtures.h"
#include "dashboard/Filter.h"
#include "dashboard/Roles.h"
#include "dashboard/Secrets.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <random>
#include <regex>
#include <set>
#include <thread>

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
    static HttpAnswer Change(unsigned short port, const Visitor& visitor, const std::string& path, const json& body,
                             const std::string& method = "POST")
    {
        return Request(port, method, path, body.dump(),
                       visitor.headers + kOwnOrigin + "Content-Type: application/json\r\nX-CSRF-Token: " + visitor.csrf
                           + "\r\n");
    }

    TempDir dir;
    std::string output;
};

// What the database keeps of a visitor's session: the SHA-256 of its cookie's id.
std::string HashOf(const Visitor& visitor)
{
    const auto start = visitor.headers.find('=') + 1;
    return Sha256Hex(visitor.headers.substr(start, visitor.headers.find('\r') - start));
}

// The same on SQLite alone: the gate and the routes run the SQL that the route table's
// test runs on both databases.
using TeamScopes = Team;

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
    // The first admin from the command line, the others from the page.
    ASSERT_EQ(User({"add", "admin-one", "--role", "admin"}, "password of a admin\n"), 0) << output;
    const Visitor admin = SignIn(port, "admin-one", "password of a admin");
    for (const std::string role : {"viewer", "analyst"}) {
        const json person = {{"name", role + "-one"}, {"role", role}, {"password", "password of a " + role}};
        ASSERT_EQ(Change(port, admin, "/api/people", person).status, 200);
    }
    std::vector<Visitor> visitors = {{"nobody", "", ""}};
    for (const char* role : {"viewer", "analyst", "admin"}) {
        visitors.push_back(SignIn(port, std::string(role) + "-one", "password of a " + std::string(role)));
    }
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
            const bool change = line.method != http::verb::get;  // POST, PUT, DELETE
            const std::string method(http::to_string(line.method));
            const std::string path = line.path == "/*" ? "/dashboard.js" : std::string(line.path);
            for (const Visitor& visitor : visitors) {
                const Role role = roles.at(visitor.label);
                const bool reader = visitor.label.starts_with("token") || visitor.label == "link";
                const bool allowed = line.least == Role::Anyone || (role >= line.least && !(change && reader));
                const HttpAnswer answer = change ? Change(port, visitor, path, json::object(), method)
                                                 : Request(port, "GET", path, "", visitor.headers);
                EXPECT_EQ(Refused(answer), !allowed) << method << " " << path << " by " << visitor.label << ": "
                                                     << answer.status << " " << answer.body;
            }
        }
    }
    // A signed-out session is no way in.
    EXPECT_EQ(Request(port, "GET", "/api/summary", "", visitors[1].headers).status, 401);
}

TEST_P(TeamScopes, ForgedCrossSiteRequestsAreRefused)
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

TEST_P(TeamScopes, GuessingIsSlowedButAPersonWaitsAMinuteAtMost)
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
    // Without --dashboard-proxy, X-Forwarded-For is anyone's claim: ignored, and said once.
    EXPECT_EQ(Request(port, "POST", "/api/signin", Credentials("carla", "a guess"),
                      headers + "X-Forwarded-For: 198.51.100.77\r\n")
                  .status,
              429);
    EXPECT_NE(server.Log().find("carry X-Forwarded-For, which is ignored"), std::string::npos) << server.Log();
    EXPECT_EQ(database.Value("SELECT count(*) FROM dashboard_audit WHERE address <> '127.0.0.1' AND address <> ''"),
              "0");
    // Refused tries are in the audit log, under the name only when it is someone's.
    EXPECT_EQ(
        database.Value("SELECT count(*) FROM dashboard_audit WHERE action = 'sign-in refused' AND subject = 'carla'"),
        "12");
    EXPECT_EQ(database.Value("SELECT count(*) FROM dashboard_audit WHERE subject LIKE 'name%'"), "0");
}

TEST_P(Team, APasswordIsNowhereInTheClear)
{
    TestServer server(database.Location(), kFast);
    const unsigned short port = server.DashboardPort();
    const std::string first = "Erste-Passwort-4711";
    const std::string second = "Zweites-Passwort-0815";
    const std::string inTheNameBox = "Passwort-im-Namensfeld";
    ASSERT_EQ(User({"add", "dora", "--role", "admin"}, first + "\n"), 0) << output;
    std::string commands = output;
    Visitor dora = SignIn(port, "dora", first);
    EXPECT_EQ(Request(port, "POST", "/api/signin", Credentials(inTheNameBox, "Falsches-Passwort-1"),
                      kOwnOrigin + "Content-Type: application/json\r\n")
                  .status,
              401);
    EXPECT_EQ(Change(port, dora, "/api/people", {{"name", "emil"}, {"role", "viewer"}, {"password", second}}).status,
              200);
    EXPECT_EQ(Change(port, dora, "/api/people/update", {{"name", "dora"}, {"password", second}}).status, 200);
    ASSERT_EQ(User({"password", "emil"}, first + "\n"), 0) << output;
    commands += output;
    const HttpAnswer token = Change(port, dora, "/api/tokens", {{"name", "nightly"}, {"scope", "export"}});
    const std::string secret = json::parse(token.body)["token"];
    SignIn(port, "emil", first);

    std::string shown = commands + server.Log();
    for (const std::string path : {"/api/people", "/api/audit", "/audit.csv", "/api/tokens", "/api/me", "/"}) {
        const HttpAnswer answer = Request(port, "GET", path, "", dora.headers);
        EXPECT_EQ(answer.status, 200) << path;
        shown += answer.head + answer.body;
    }
    shown += database.Everything();
    const std::string cookie = dora.headers.substr(dora.headers.find('=') + 1, 43);
    for (const std::string& secretText :
         {first, second, inTheNameBox, std::string("Falsches-Passwort-1"), secret, cookie}) {
        EXPECT_EQ(shown.find(secretText), std::string::npos) << secretText;
    }
    // Each password is a salted Argon2id hash.
    for (const Row& row : database.Query("SELECT password_hash FROM dashboard_people")) {
        EXPECT_TRUE(row[0].value_or("").starts_with("$argon2id$")) << row[0].value_or("");
    }
}

// Sign-ins side by side, at random (the seed printed): every answer agrees with what was
// tried and with what the audit log and the sessions say; a wrong password never signs in
// and a right one is never called wrong; guesses at once pass no more than the free count.
TEST_P(Team, SignInsSideBySideAgreeWithTheAuditLog)
{
    TestServer server(database.Location(), kFast);
    const unsigned short port = server.DashboardPort();
    ASSERT_EQ(User({"add", "nell", "--role", "viewer"}, "nell's long password\n"), 0) << output;
    ASSERT_EQ(User({"add", "otto", "--role", "viewer"}, "otto's long password\n"), 0) << output;
    const unsigned seed = std::random_device()();
    struct Try {
        std::string name;
        bool right = false;
        int status = 0;
    };
    std::vector<Try> history(48);
    std::mt19937 random(seed);
    for (Try& attempt : history) {
        attempt.name = std::vector<std::string>{"nell", "otto", "nobody"}[random() % 3];
        attempt.right = attempt.name != "nobody" && random() % 3 == 0;
    }
    const auto started = std::chrono::steady_clock::now();
    {
        std::vector<std::jthread> clients;
        for (int client = 0; client < 6; ++client) {
            clients.emplace_back([&, client] {
                for (std::size_t i = client; i < history.size(); i += 6) {
                    Try& attempt = history[i];
                    const std::string password = attempt.right ? attempt.name + "'s long password" : "a guess";
                    attempt.status = Request(port, "POST", "/api/signin", Credentials(attempt.name, password),
                                             kOwnOrigin + "Content-Type: application/json\r\n")
                                         .status;
                }
            });
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::map<int, int> answers;
    std::string told;
    for (const Try& attempt : history) {
        ++answers[attempt.status];
        told += attempt.name + (attempt.right ? " right " : " wrong ") + std::to_string(attempt.status) + "; ";
        const std::set<int> possible = attempt.right ? std::set<int>{200, 429} : std::set<int>{401, 429};
        EXPECT_TRUE(possible.contains(attempt.status)) << "seed " << seed << ": " << told;
    }
    EXPECT_EQ(database.Value("SELECT count(*) FROM dashboard_audit WHERE action = 'sign-in'"),
              std::to_string(answers[200]))
        << "seed " << seed << ": " << told;
    EXPECT_EQ(database.Value("SELECT count(*) FROM dashboard_audit WHERE action = 'sign-in refused'"),
              std::to_string(answers[401]))
        << "seed " << seed << ": " << told;
    EXPECT_EQ(database.Value("SELECT count(*) FROM dashboard_sessions"), std::to_string(answers[200]));
    // Every failure counts against the one address: five free, then one more each time a wait
    // (one second, doubling) is over.
    const int waits = static_cast<int>(std::log2(1 + seconds)) + 1;
    EXPECT_LE(answers[401], 5 + waits) << "seed " << seed << " in " << seconds << " s: " << told;
}

}  // namespace

#ifdef TALLY_SANITIZED
// Under the sanitizers the server's code is the same on both databases but for the SQL
// layer, which server_tests run on both: SQLite alone keeps the trees' runs short.
INSTANTIATE_TEST_SUITE_P(, Team, testing::Values(DatabaseKind::Sqlite),
                         [](const testing::TestParamInfo<DatabaseKind>& info) { return KindName(info.param); });
#else
ON_EACH_DATABASE(Team);
#endif

// The rest on SQLite: the gate and the routes are the same SQL on both (the table above).
namespace {

const std::int64_t kDay0 = *ParseDay("2024-03-10") * kDayMsInTests;

TEST_P(TeamScopes, TokensAndLinksKeepToTheirGameAndDaysAndEnd)
{
    TestServer server(database.Location(), kFast);
    const unsigned short port = server.DashboardPort();
    StoredReport other = Stored(kDay0, "m9", "1");
    other.game = "other";
    StoreDirectly(
        database,
        {Stored(kDay0 - kDayMsInTests, "m0"), Stored(kDay0, "m1"), Stored(kDay0 + kDayMsInTests, "m2"), other});
    AwaitRollups(port);
    ASSERT_EQ(User({"add", "fay", "--role", "admin"}, "fay's long password\n"), 0) << output;
    const Visitor fay = SignIn(port, "fay", "fay's long password");

    // A token to read the plain path's game, one to export everything.
    auto bearer = [](const HttpAnswer& made) {
        return "Authorization: Bearer " + json::parse(made.body)["token"].get<std::string>() + "\r\n";
    };
    const HttpAnswer readMade = Change(port, fay, "/api/tokens", {{"name", "board"}, {"scope", "read"}, {"game", ""}});
    ASSERT_EQ(readMade.status, 200) << readMade.body;
    const std::string reader = bearer(readMade);
    const std::string exporter = bearer(Change(port, fay, "/api/tokens", {{"name", "etl"}, {"scope", "export"}}));
    const std::string range = "from=2024-03-09&to=2024-03-11";
    const json summary = json::parse(Request(port, "GET", "/api/summary?" + range, "", reader).body);
    EXPECT_EQ(summary["reports"], 3);
    EXPECT_EQ(summary["games"], json::array({""}));
    EXPECT_EQ(Request(port, "GET", "/api/summary?game=other", "", reader).status, 403);
    EXPECT_EQ(Request(port, "GET", "/export.csv", "", reader).status, 403);
    EXPECT_EQ(Request(port, "GET", "/export.csv?game=other&" + range, "", exporter).status, 200);
    // Revoked, or past its end: no way in.
    EXPECT_EQ(Change(port, fay, "/api/tokens/revoke", {{"id", json::parse(readMade.body)["id"]}}).status, 200);
    EXPECT_EQ(Request(port, "GET", "/api/summary", "", reader).status, 401);
    database.Execute("UPDATE dashboard_tokens SET expires_at = 1 WHERE name = 'etl'");
    EXPECT_EQ(Request(port, "GET", "/api/summary", "", exporter).status, 401);

    // A link to the plain path's game, 2024-03-10 to 2024-03-11.
    const HttpAnswer made = Change(port, fay, "/api/links",
                                   {{"name", "publisher"}, {"game", ""}, {"from", "2024-03-10"}, {"to", "2024-03-11"}});
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string path = json::parse(made.body)["path"];
    auto open = [&](const std::string& linkPath) -> std::optional<std::string> {
        const HttpAnswer answer = Request(port, "GET", linkPath);
        if (answer.status != 303) return std::nullopt;
        const std::string cookie = HeaderOf(answer, "Set-Cookie");
        return "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n";
    };
    // Its key, edited, opens nothing: another game, more days, a later end, another signature.
    const std::string key = path.substr(path.find('=') + 1);
    const std::vector<std::string> parts = [&] {
        std::vector<std::string> split;
        for (std::size_t at = 0, dot = 0; dot != std::string::npos; at = dot + 1) {
            dot = key.find('.', at);
            split.push_back(key.substr(at, dot == std::string::npos ? dot : dot - at));
        }
        return split;
    }();
    ASSERT_EQ(parts.size(), 6u) << key;
    auto edited = [&](std::size_t part, const std::string& value) {
        std::vector<std::string> changed = parts;
        changed[part] = value;
        std::string text = "/link?key=" + changed[0];
        for (std::size_t i = 1; i < changed.size(); ++i) text += "." + changed[i];
        return text;
    };
    for (const std::string& forged :
         {edited(1, "other"), edited(2, "-"), edited(3, "2024-12-31"), edited(4, "99999999999999"),
          edited(5, std::string(43, 'A')), edited(0, "999"), std::string("/link?key=") + "", std::string("/link")}) {
        EXPECT_EQ(Request(port, "GET", forged).status, 403) << forged;
    }
    const auto link = open(path);
    ASSERT_TRUE(link);
    const json shown = json::parse(Request(port, "GET", "/api/summary", "", *link).body);
    EXPECT_EQ(shown["from"], "2024-03-10");
    EXPECT_EQ(shown["to"], "2024-03-11");
    EXPECT_EQ(shown["reports"], 2);
    EXPECT_EQ(shown["games"], json::array({""}));
    // What its URLs ask cannot widen it.
    for (const std::string& widened : std::vector<std::string>{
             "/api/summary?game=other", "/api/summary?from=2024-03-09", "/api/players?to=2024-03-12",
             "/api/summary?game=&game=other", "/api/live", "/export.csv?" + range}) {
        EXPECT_EQ(Request(port, "GET", widened, "", *link).status, 403) << widened;
    }
    EXPECT_EQ(Request(port, "GET", "/api/chapters?from=2024-03-11", "", *link).status, 200);
    // Past its end, or revoked: its sessions end, and it opens no new one.
    database.Execute("UPDATE dashboard_links SET expires_at = 1");
    EXPECT_EQ(Request(port, "GET", "/api/summary", "", *link).status, 401);
    EXPECT_FALSE(open(path));
    const HttpAnswer second = Change(port, fay, "/api/links", {{"name", "press"}, {"game", ""}});
    const auto press = open(json::parse(second.body)["path"]);
    ASSERT_TRUE(press);
    EXPECT_EQ(Request(port, "GET", "/api/summary", "", *press).status, 200);
    EXPECT_EQ(Change(port, fay, "/api/links/revoke", {{"id", json::parse(second.body)["id"]}}).status, 200);
    EXPECT_EQ(Request(port, "GET", "/api/summary", "", *press).status, 401);
}

TEST_P(TeamScopes, SessionsEndWhenIdleOldSignedOutOrTheirPasswordChanges)
{
    TestServer server(database.Location(), kFast);
    const unsigned short port = server.DashboardPort();
    ASSERT_EQ(User({"add", "gus", "--role", "admin"}, "gus's long password\n"), 0) << output;
    const Visitor gus = SignIn(port, "gus", "gus's long password");
    ASSERT_EQ(
        Change(port, gus, "/api/people", {{"name", "hal"}, {"role", "viewer"}, {"password", "hal's long password"}})
            .status,
        200);
    const Visitor idle = SignIn(port, "hal", "hal's long password");
    const Visitor old = SignIn(port, "hal", "hal's long password");
    const Visitor leaving = SignIn(port, "hal", "hal's long password");
    const Visitor changed = SignIn(port, "hal", "hal's long password");
    // Twelve hours without a request; seven days after sign-in, however busy.
    database.Execute("UPDATE dashboard_sessions SET seen_at = seen_at - 43200000 WHERE id_hash = '" + HashOf(idle)
                     + "'");
    EXPECT_EQ(Request(port, "GET", "/api/me", "", idle.headers).status, 401);
    database.Execute("UPDATE dashboard_sessions SET made_at = made_at - 604800000 WHERE id_hash = '" + HashOf(old)
                     + "'");
    EXPECT_EQ(Request(port, "GET", "/api/me", "", old.headers).status, 401);
    // Signed out.
    EXPECT_EQ(Change(port, leaving, "/api/signout", json::object()).status, 200);
    EXPECT_EQ(Request(port, "GET", "/api/me", "", leaving.headers).status, 401);
    // A new password ends every session of its person.
    EXPECT_EQ(Request(port, "GET", "/api/me", "", changed.headers).status, 200);
    EXPECT_EQ(Change(port, gus, "/api/people/update", {{"name", "hal"}, {"password", "hal's new password"}}).status,
              200);
    EXPECT_EQ(Request(port, "GET", "/api/me", "", changed.headers).status, 401);
    // A role changed holds at once; the last admin stays one.
    const Visitor hal = SignIn(port, "hal", "hal's new password");
    EXPECT_EQ(Request(port, "GET", "/export.csv", "", hal.headers).status, 403);
    EXPECT_EQ(Change(port, gus, "/api/people/update", {{"name", "hal"}, {"role", "analyst"}}).status, 200);
    EXPECT_EQ(Request(port, "GET", "/export.csv", "", hal.headers).status, 200);
    EXPECT_EQ(Change(port, gus, "/api/people/update", {{"name", "gus"}, {"role", "viewer"}}).status, 409);
    EXPECT_EQ(Change(port, gus, "/api/people/remove", {{"name", "gus"}}).status, 409);
    // Removed from the command line: out at once.
    ASSERT_EQ(User({"remove", "hal"}), 0) << output;
    EXPECT_EQ(Request(port, "GET", "/api/me", "", hal.headers).status, 401);
}

TEST_P(TeamScopes, TheAuditLogSaysWhoDidWhatAndLetsMachinesGoWithTheWindow)
{
    TestServer server(database.Location(), kFast);
    const unsigned short port = server.DashboardPort();
    StoreDirectly(database, {Stored(kDay0, "m1"), Stored(kDay0 + kDayMsInTests, "m2")});
    ASSERT_EQ(PlugInPost(server.Port(), "collect", GermanBody("Code 7K3F-Q9")).status, 200);
    AwaitRollups(port);
    ASSERT_EQ(User({"add", "ida", "--role", "admin"}, "ida's long password\n"), 0) << output;
    const Visitor ida = SignIn(port, "ida", "ida's long password");
    ASSERT_EQ(
        Change(port, ida, "/api/people", {{"name", "jon"}, {"role", "analyst"}, {"password", "jon's long password"}})
            .status,
        200);
    const Visitor jon = SignIn(port, "jon", "jon's long password");
    EXPECT_EQ(Request(port, "GET", "/export.ndjson?from=2024-03-10&to=2024-03-11", "", jon.headers).status, 200);

    // A player's request: what will go is named before it goes.
    const HttpAnswer found = Change(port, ida, "/api/machine", {{"message", "Code 7K3F-Q9"}});
    ASSERT_EQ(found.status, 200) << found.body;
    const json machine = json::parse(found.body);
    EXPECT_EQ(machine["reports"], 1);
    EXPECT_EQ(machine["days"], 1);
    EXPECT_EQ(machine["games"], json::array({""}));
    const HttpAnswer exported = Change(port, ida, "/api/machine/export", {{"machine", machine["machine"]}});
    EXPECT_EQ(exported.status, 200);
    EXPECT_NE(exported.body.find("Code 7K3F-Q9"), std::string::npos);
    EXPECT_NE(HeaderOf(exported, "Content-Disposition").find("attachment"), std::string::npos);
    const HttpAnswer forgotten = Change(port, ida, "/api/machine/forget", {{"machine", machine["machine"]}});
    EXPECT_EQ(forgotten.status, 200) << forgotten.body;
    EXPECT_EQ(json::parse(forgotten.body)["reports"], 1);
    EXPECT_EQ(Change(port, ida, "/api/machine", {{"message", "Code 7K3F-Q9"}}).status, 404);

    const json entries = json::parse(Request(port, "GET", "/api/audit", "", ida.headers).body)["entries"];
    std::vector<std::string> lines;
    for (const json& entry : entries) {
        lines.push_back(entry["actor"].get<std::string>() + " " + entry["action"].get<std::string>() + " "
                        + entry["subject"].get<std::string>() + ": " + entry["detail"].get<std::string>()
                        + (entry["machine"].is_null() ? "" : " [machine]"));
    }
    const std::vector<std::string> expected = {
        // Once forgotten, no entry says which machine it was.
        "ida machine forgotten : 1 reports, 0 refused reports, 1 sessions, 1 days in 1 games",
        "ida machine exported : 1 reports",
        "jon export (plain path): 2024-03-10 to 2024-03-11, NDJSON, 2 rows",
        "jon sign-in jon: analyst",
        "ida person added jon: analyst",
        "ida sign-in ida: admin",
    };
    ASSERT_GE(lines.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6), expected);
    EXPECT_TRUE(lines.back().ends_with("person added ida: admin")) << lines.back();
    EXPECT_EQ(entries[0]["address"], "127.0.0.1");
    const HttpAnswer csv = Request(port, "GET", "/audit.csv", "", ida.headers);
    EXPECT_EQ(csv.status, 200);
    EXPECT_TRUE(csv.body.starts_with("at,actor,address,action,subject,detail,machine\r\n")) << csv.body;
    EXPECT_NE(csv.body.find(",jon,127.0.0.1,export,(plain path),"), std::string::npos) << csv.body;

    // Entries that name a machine go once the window passes them; those about people stay.
    database.Execute("INSERT INTO dashboard_audit (at, actor, address, action, subject, detail, machine) VALUES "
                     "(1000, 'ida', '', 'machine exported', '', '3 reports', '"
                     + std::string(64, 'a') + "'), (2000, 'ida', '', 'machine exported', '', '1 reports', '"
                     + std::string(64, 'b') + "')");
    database.Execute("UPDATE dashboard_audit SET at = at - 400 * 86400000");
    const TempDir dir;
    ChildProcess expire({ServerBinary(), "expire", "--database", database.Location()}, {}, dir / "expire.out");
    ASSERT_EQ(expire.Wait(60s), 0) << ReadFile(dir / "expire.out");
    EXPECT_NE(ReadFile(dir / "expire.out").find("2 audit log entries naming a machine"), std::string::npos)
        << ReadFile(dir / "expire.out");
    EXPECT_EQ(database.Value("SELECT count(*) FROM dashboard_audit WHERE machine IS NOT NULL"), "0");
    EXPECT_EQ(database.Value("SELECT count(*) FROM dashboard_audit WHERE action = 'sign-in'"), "2");
}

TEST_P(TeamScopes, BehindTheNamedProxyTheCookieIsSecureAndTheClientItsOwn)
{
    TestServer server(database.Location(), {"--password-cost", "minimum", "--dashboard-proxy", "127.0.0.1"});
    const unsigned short port = server.DashboardPort();
    ASSERT_EQ(User({"add", "kai", "--role", "viewer"}, "kai's long password\n"), 0) << output;
    const std::string proxied = "X-Forwarded-For: 192.0.2.1, 203.0.113.9\r\nX-Forwarded-Proto: https\r\n"
                                "Content-Type: application/json\r\n";
    const std::string body = Credentials("kai", "kai's long password");
    // The page is https://HOST now: a change from http://HOST is another origin's.
    EXPECT_EQ(Request(port, "POST", "/api/signin", body, proxied + kOwnOrigin).status, 403);
    const HttpAnswer signedIn = Request(port, "POST", "/api/signin", body, proxied + "Origin: https://127.0.0.1\r\n");
    ASSERT_EQ(signedIn.status, 200) << signedIn.body;
    EXPECT_TRUE(HeaderOf(signedIn, "Set-Cookie").ends_with("; HttpOnly; SameSite=Strict; Secure"))
        << HeaderOf(signedIn, "Set-Cookie");
    EXPECT_EQ(database.Value("SELECT address FROM dashboard_audit WHERE action = 'sign-in'"), "203.0.113.9");
    // No open dashboard behind a proxy, though it listens on loopback.
    EXPECT_EQ(Request(port, "GET", "/api/summary").status, 401);
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(, TeamScopes, testing::Values(DatabaseKind::Sqlite),
                         [](const testing::TestParamInfo<DatabaseKind>& info) { return KindName(info.param); });
