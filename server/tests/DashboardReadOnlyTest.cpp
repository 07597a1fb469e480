// The dashboard only reads: its requests change nothing in the database, and a server
// answers at once from the roll-ups as far as they are folded, saying how far that is.
// On PostgreSQL a dashboard on a hot standby shows what two ingest servers stored on the
// primary, and signs its people in against the primary.
#include "Clock.h"
#include "Fixtures.h"
#include "dashboard/Filter.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>
#include <thread>

namespace {

using nlohmann::json;

const std::int64_t kDay0 = *ParseDay("2024-03-10") * kDayMsInTests;

// Every row of every table, in key order: what a request must leave as it was.
std::vector<Row> Contents(const TestDatabase& database)
{
    const char* const tables[] = {
        "reports ORDER BY id",
        "rejects ORDER BY id",
        "fold_state",
        "versions ORDER BY game, id",
        "chapters ORDER BY id",
        "machines ORDER BY game, id",
        "machine_days ORDER BY game, machine_id, day",
        "sessions ORDER BY game, machine_id, version_id, start_at",
        "day_figures ORDER BY game, day, version_id",
        "day_sets ORDER BY game, kind, version_id, day, item",
        "facet_sets ORDER BY game, facet, value, block",
    };
    std::vector<Row> rows;
    for (const char* table : tables) {
        rows.push_back({table});
        for (Row& row : database.Query(std::string("SELECT * FROM ") + table)) rows.push_back(std::move(row));
    }
    return rows;
}

json Answer(unsigned short port, const std::string& path)
{
    const HttpAnswer answer = Request(port, "GET", path);
    EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
    return json::parse(answer.body, nullptr, false);
}

using DashboardReads = OnEachDatabase;

TEST_P(DashboardReads, RequestsWriteNothingAndAnswerWhileReportsWaitToBeFolded)
{
    {
        TestServer folding(database.Location());
        StoreDirectly(database, {Stored(kDay0 + kHourMs, "m1", "1"), Stored(kDay0 + 2 * kHourMs, "m2", "2")});
        AwaitRollups(folding.DashboardPort());
    }
    // More reports that no folder takes in: once a request folded them first.
    StoredReport later = Stored(kDay0 + kDayMsInTests, "m3", "3");
    later.gameVersion = "1.1";
    StoreDirectly(database, {later, Stored(kDay0 + kDayMsInTests + kMinuteMs, "m1", "3")});
    const auto before = Contents(database);

    TestServer server(database.Location(), {"--no-fold"});
    const std::string range = "?from=2024-03-10&to=2024-03-11";
    for (const std::string answer : {"summary", "players", "chapters", "sessions", "hardware"}) {
        Answer(server.DashboardPort(), "/api/" + answer + range);
        Answer(server.DashboardPort(), "/api/" + answer + range + "&version=1.1");
    }
    for (const std::string path : {"/export.csv", "/export.ndjson"}) {
        EXPECT_EQ(Request(server.DashboardPort(), "GET", path + range).status, 200) << path;
    }
    // The numbers of what was folded, and how far that is.
    const json summary = Answer(server.DashboardPort(), "/api/summary" + range);
    EXPECT_EQ(summary["reports"], 2);
    EXPECT_EQ(summary["machines"], 2);
    const json status = Answer(server.DashboardPort(), "/api/status");
    EXPECT_EQ(status["caught_up"], false);
    EXPECT_EQ(status["folded_id"], 2);
    EXPECT_EQ(status["latest_id"], 4);
    EXPECT_DOUBLE_EQ(status["progress"].get<double>(), 0.5);

    EXPECT_EQ(Contents(database), before);
}

ON_EACH_DATABASE(DashboardReads);

// A plug-in's report from machine (a hash of its own) in chapter.
std::string ReportOf(int machine, int chapter)
{
    std::string body = GermanBody("standby");
    const std::string hash = "3c8e6cd3c9ad5e6f1d0c6a5c3f6b6b47";
    char own[33];
    std::snprintf(own, sizeof own, "%032x", machine + 1);
    body.replace(body.find(hash), hash.size(), own);
    const std::string field = "\"capitulo\": \"3\"";
    body.replace(body.find(field), field.size(), "\"capitulo\": \"" + std::to_string(chapter) + "\"");
    return body;
}

TEST(DashboardOnStandby, ShowsWhatTwoIngestServersStoredOnThePrimary)
{
    const TestDatabase primary(DatabaseKind::Postgres);
    // Two ingest servers behind one address, as behind a load balancer; one of them folds.
    TestServer first(primary.Location(), {"--no-dashboard"});
    TestServer second(primary.Location(), {"--no-dashboard"});
    const PostgresStandby standby;
    TestServer dashboard(
        primary.Location(),
        {"--no-ingest", "--dashboard-database", standby.Location(primary), "--password-cost", "minimum"});

    constexpr int kMachines = 6;
    constexpr int kEach = 5;
    std::vector<std::jthread> clients;
    for (int machine = 0; machine < kMachines; ++machine) {
        clients.emplace_back([&, machine] {
            for (int i = 0; i < kEach; ++i) {
                const unsigned short port = (machine + i) % 2 == 0 ? first.Port() : second.Port();
                // Machine m reaches chapter m % 3 + 1 and stays there.
                EXPECT_EQ(PlugInPost(port, "collect", ReportOf(machine, i == 0 ? 1 : machine % 3 + 1)).status, 200);
            }
        });
    }
    clients.clear();

    // Replay and folding take their time; the standby's answers catch up.
    json summary;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        summary = Answer(dashboard.DashboardPort(), "/api/summary");
    } while (summary["reports"] != kMachines * kEach && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(summary["reports"], kMachines * kEach);
    EXPECT_EQ(summary["machines"], kMachines);
    EXPECT_EQ(Answer(dashboard.DashboardPort(), "/api/status")["caught_up"], true);
    std::vector<std::pair<std::string, long long>> funnel;
    const json chapters = Answer(dashboard.DashboardPort(), "/api/chapters");
    for (const json& chapter : chapters["chapters"]) {
        funnel.emplace_back(chapter["chapter"], chapter["machines"]);
    }
    const std::vector<std::pair<std::string, long long>> expected = {{"1", 6}, {"2", 2}, {"3", 2}};
    EXPECT_EQ(funnel, expected);
    EXPECT_EQ(Answer(dashboard.DashboardPort(), "/api/sessions")["sessions"], kMachines);

    // Its people sign in against the primary (its --database), which keeps their sessions.
    const TempDir dir;
    ChildProcess add({ServerBinary(), "user", "add", "kim", "--role", "viewer", "--database", primary.Location()}, {},
                     dir / "user.out", true);
    add.WriteInput("kim's long password\n");
    add.CloseInput();
    ASSERT_EQ(add.Wait(std::chrono::seconds(60)), 0) << ReadFile(dir / "user.out");
    EXPECT_EQ(Request(dashboard.DashboardPort(), "GET", "/api/summary").status, 401);
    const HttpAnswer signedIn =
        Request(dashboard.DashboardPort(), "POST", "/api/signin",
                R"({"name": "kim", "password": "kim's long password"})", "Content-Type: application/json\r\n");
    ASSERT_EQ(signedIn.status, 200) << signedIn.body;
    const auto cookie = signedIn.head.find("tally_session=");
    ASSERT_NE(cookie, std::string::npos);
    const std::string session =
        "Cookie: " + signedIn.head.substr(cookie, signedIn.head.find(';', cookie) - cookie) + "\r\n";
    const HttpAnswer figures = Request(dashboard.DashboardPort(), "GET", "/api/summary", "", session);
    EXPECT_EQ(figures.status, 200);
    EXPECT_EQ(json::parse(figures.body)["reports"], kMachines * kEach);
    EXPECT_EQ(primary.Value("SELECT count(*) FROM dashboard_sessions"), "1");
}

// A dashboard whose role may not read says which failure it is, the privilege and its
// tables or a sign-in refused, rather than that the database is unavailable; the
// statements it names let the role read, the day partitions made after them included.
TEST(DashboardOnPostgres, SaysWhyItCannotReadAndItsGrantsLetTheReaderRead)
{
    const TestDatabase database(DatabaseKind::Postgres);
    TestServer writer(database.Location(), {"--no-dashboard"});
    ASSERT_EQ(PlugInPost(writer.Port(), "collect", GermanBody("before the grant")).status, 200);
    database.Execute("CREATE ROLE grant_reader LOGIN PASSWORD 'Quoll-42'");

    TestServer dashboard(database.Location(),
                         {"--no-ingest", "--dashboard-database", database.LocationAs("grant_reader:Quoll-42")});
    HttpAnswer answer = Request(dashboard.DashboardPort(), "GET", "/api/summary");
    EXPECT_EQ(answer.status, 503);
    json body = json::parse(answer.body);
    EXPECT_EQ(body["cause"], "missing_privilege") << answer.body;
    const auto tables = body["tables"].get<std::vector<std::string>>();
    for (const char* table : {"reports", "day_figures", "day_sets"}) {
        EXPECT_NE(std::find(tables.begin(), tables.end(), table), tables.end()) << table << ": " << answer.body;
    }
    const std::string error = body["error"];
    EXPECT_NE(error.find("the role grant_reader lacks the SELECT privilege on tables"), std::string::npos) << error;
    EXPECT_NE(dashboard.Log().find("may not read"), std::string::npos) << dashboard.Log();

    // Its URL's password no longer right (a failed request leaves no connection behind):
    // a sign-in refused, which waiting will not mend.
    database.Execute("ALTER ROLE grant_reader PASSWORD 'Quoll-Changed'");
    answer = Request(dashboard.DashboardPort(), "GET", "/api/summary");
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(json::parse(answer.body)["cause"], "sign_in_refused") << answer.body;
    EXPECT_NE(json::parse(answer.body)["error"].get<std::string>().find("sign-in"), std::string::npos) << answer.body;
    EXPECT_EQ(answer.head.find("Retry-After"), std::string::npos) << answer.head;
    database.Execute("ALTER ROLE grant_reader PASSWORD 'Quoll-42'");

    // The statements as the answer gives them, run by a superuser.
    const auto statements = error.substr(error.find("GRANT SELECT"));
    EXPECT_NE(statements.find("ALTER DEFAULT PRIVILEGES FOR ROLE tally IN SCHEMA public GRANT SELECT ON TABLES TO "
                              "grant_reader;"),
              std::string::npos)
        << statements;
    database.Execute(statements);
    AwaitRollups(dashboard.DashboardPort());
    answer = Request(dashboard.DashboardPort(), "GET", "/api/summary");
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(json::parse(answer.body)["reports"], 1) << answer.body;

    // A day partition the writers make later (as they do eight days ahead) is the
    // reader's to read, as is every table a later version makes.
    const std::int64_t later = NowMillis() / kDayMsInTests + 40;
    database.Execute("SELECT tally_report_partition(" + std::to_string(later) + ")");
    const std::string partition = "reports_" + std::regex_replace(DayText(later), std::regex("-"), "");
    EXPECT_EQ(PostgresCluster::Query(database.LocationAs("grant_reader:Quoll-42"), "SELECT count(*) FROM " + partition)
                  .at(0)
                  .at(0),
              "0");
    database.Execute("CREATE TABLE made_by_a_later_version (n integer)");
    EXPECT_EQ(PostgresCluster::Query(database.LocationAs("grant_reader:Quoll-42"),
                                     "SELECT count(*) FROM made_by_a_later_version")
                  .at(0)
                  .at(0),
              "0");
}

}  // namespace
