// The dashboard's JSON answers and exports, from reports stored in the database, over
// HTTP from the real server; every test on SQLite and on PostgreSQL. And who may ask.
#include "Clock.h"
#include "Fixtures.h"
#include "dashboard/Filter.h"

#include <libpq-fe.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::int64_t kDay0 = *ParseDay("2024-03-10") * kDayMsInTests;

// An answer once the roll-ups hold every report stored so far.
json Get(unsigned short port, const std::string& path)
{
    AwaitRollups(port);
    const HttpAnswer answer = Request(port, "GET", path);
    EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
    return json::parse(answer.body);
}

// [label, machines, share in per mille] of each entry of a facet.
std::vector<std::tuple<std::string, long long, long long>> Shares(const json& entries)
{
    std::vector<std::tuple<std::string, long long, long long>> shares;
    for (const json& entry : entries) {
        const std::string label = entry.contains("label")
            ? entry["label"].get<std::string>()
            : entry["locale"].get<std::string>() + " / " + entry["language"].get<std::string>();
        shares.emplace_back(label, entry["machines"].get<long long>(),
                            std::llround(entry["share"].get<double>() * 1000));
    }
    return shares;
}

using DashboardAnswers = OnEachDatabase;

TEST_P(DashboardAnswers, PlayersChaptersAndMachinesOfTheRange)
{
    TestServer server(database.Location());
    StoredReport m1 = Stored(kDay0 + 9 * kHourMs, "m1", "1");
    m1.osName = "Windows 7";
    m1.memoryBytes = 2147483648;  // 2 GiB exactly
    StoredReport m1b = m1;
    m1b.receivedAtMs += 10 * kMinuteMs;
    m1b.chapter = "2";
    // The next day m1 comes back with a newer Windows and a larger screen: its latest facts count.
    StoredReport m1c = m1;
    m1c.receivedAtMs = kDay0 + kDayMsInTests + 10 * kHourMs;
    m1c.chapter = "10";
    m1c.osName = "Windows 10";
    m1c.screenWidth = 2560;
    m1c.screenHeight = 1440;
    StoredReport m2 = Stored(kDay0 + 12 * kHourMs, "m2", "1");
    m2.osBits = 32;
    m2.processor = "AMD Ryzen 5 3600 6-Core Processor";
    m2.memoryBytes = 2147483649;
    m2.screenWidth = 1366;
    m2.screenHeight = 768;
    m2.windowed = true;
    m2.locale = "Spanish_Spain.1252";
    StoredReport m3 = Stored(kDay0 + kDayMsInTests + 8 * kHourMs, "m3", "epilogue");
    m3.gameVersion = "1.1";
    m3.osName = "Windows 11";
    m3.processor = "AMD Ryzen 7 5800X 8-Core Processor";
    m3.memoryBytes = 17179869184;
    m3.screenWidth = 2560;
    m3.screenHeight = 1440;
    m3.windowed = std::nullopt;
    m3.locale = "Chinese (Simplified)_China.936";
    m3.language = "nz";
    // A report without a machine hash is a report, not a machine.
    const StoredReport anonymous = Stored(kDay0 + 15 * kHourMs, "");
    StoreDirectly(database, {m1, m1b, m2, anonymous, m3, m1c});

    const std::string range = "?from=2024-03-10&to=2024-03-11";
    const json players = Get(server.DashboardPort(), "/api/players" + range);
    const json expectedDays = json::parse(R"([
        {"day": "2024-03-10", "machines": 2, "new": 2, "returning": 0, "reports": 4},
        {"day": "2024-03-11", "machines": 2, "new": 1, "returning": 1, "reports": 2}])");
    EXPECT_EQ(players["days"], expectedDays);

    const json chapters = Get(server.DashboardPort(), "/api/chapters" + range)["chapters"];
    std::vector<std::pair<std::string, long long>> funnel;
    for (const json& c : chapters) funnel.emplace_back(c["chapter"], c["machines"]);
    const std::vector<std::pair<std::string, long long>> expectedFunnel = {
        {"1", 2}, {"2", 1}, {"10", 1}, {"epilogue", 1}};
    EXPECT_EQ(funnel, expectedFunnel);
    EXPECT_NEAR(chapters[0]["share"].get<double>(), 2.0 / 3, 1e-9);

    const json summary = Get(server.DashboardPort(), "/api/summary" + range);
    EXPECT_EQ(summary["reports"], 6);
    EXPECT_EQ(summary["machines"], 3);
    EXPECT_EQ(summary["versions"], json::parse(R"(["1.0", "1.1"])"));

    const json hardware = Get(server.DashboardPort(), "/api/hardware" + range);
    EXPECT_EQ(hardware["machines"], 3);
    using Share = std::tuple<std::string, long long, long long>;
    const std::map<std::string, std::vector<Share>> expected = {
        {"windows", {{"Windows 10", 2, 667}, {"Windows 11", 1, 333}}},
        {"bits", {{"64-bit", 2, 667}, {"32-bit", 1, 333}}},
        {"processor_maker", {{"AMD", 2, 667}, {"Intel", 1, 333}}},
        {"processor_model",
         {{"AMD Ryzen 5 3600 6-Core Processor", 1, 333},
          {"AMD Ryzen 7 5800X 8-Core Processor", 1, 333},
          {"Intel Core i5-2400 CPU @ 3.10GHz", 1, 333}}},
        {"memory", {{"up to 2 GiB", 1, 333}, {"2 to 4 GiB", 1, 333}, {"8 to 16 GiB", 1, 333}}},
        {"resolution", {{"2560x1440", 2, 667}, {"1366x768", 1, 333}}},
        {"display", {{"full screen", 1, 333}, {"windowed", 1, 333}, {"unknown", 1, 333}}},
        {"locale_language",
         {{"Chinese (Simplified)_China / nz", 1, 333},
          {"German_Germany / es", 1, 333},
          {"Spanish_Spain / es", 1, 333}}},
        {"game_version", {{"1.0", 2, 667}, {"1.1", 1, 333}}},
    };
    for (const auto& [facet, shares] : expected) {
        EXPECT_EQ(Shares(hardware["facets"][facet]), shares) << facet;
    }

    // One version, one day: every answer narrows.
    const std::string narrow = "?from=2024-03-11&to=2024-03-11&version=1.1";
    EXPECT_EQ(Get(server.DashboardPort(), "/api/players" + narrow)["days"],
              json::parse(R"([{"day": "2024-03-11", "machines": 1, "new": 1, "returning": 0, "reports": 1}])"));
    EXPECT_EQ(Shares(Get(server.DashboardPort(), "/api/hardware" + narrow)["facets"]["windows"]),
              (std::vector<Share>{{"Windows 11", 1, 1000}}));
    const json one = Get(server.DashboardPort(), "/api/chapters?from=2024-03-10&to=2024-03-10")["chapters"];
    ASSERT_EQ(one.size(), 2u);
    EXPECT_EQ(one[0]["machines"], 2);
    EXPECT_EQ(one[1]["chapter"], "2");
}

TEST_P(DashboardAnswers, LateReportsAndNewerFactsMoveAMachineInLaterFolds)
{
    TestServer server(database.Location());
    const std::string range = "?from=2024-03-10&to=2024-03-12";
    StoredReport seen = Stored(kDay0 + kDayMsInTests + 9 * kHourMs, "m1");
    seen.osName = "Windows 7";
    StoreDirectly(database, {seen});
    EXPECT_EQ(Get(server.DashboardPort(), "/api/players" + range)["days"][1]["new"], 1);

    // A report from the day before, stored later (another server's batch, say), with facts
    // older than the latest; and the newest report with a newer Windows.
    StoredReport earlier = Stored(kDay0 + 20 * kHourMs, "m1");
    earlier.osName = "Windows 8.1";
    StoredReport newest = Stored(kDay0 + 2 * kDayMsInTests + 8 * kHourMs, "m1");
    newest.osName = "Windows 10";
    StoreDirectly(database, {newest, earlier});
    const json days = Get(server.DashboardPort(), "/api/players" + range)["days"];
    std::vector<std::pair<long long, long long>> newAndReturning;
    for (const json& day : days) newAndReturning.emplace_back(day["new"], day["returning"]);
    EXPECT_EQ(newAndReturning, (std::vector<std::pair<long long, long long>>{{1, 0}, {0, 1}, {0, 1}}));
    EXPECT_EQ(Shares(Get(server.DashboardPort(), "/api/hardware" + range)["facets"]["windows"]),
              (std::vector<std::tuple<std::string, long long, long long>>{{"Windows 10", 1, 1000}}));
}

TEST_P(DashboardAnswers, GamesAreCountedApart)
{
    TestServer server(database.Location());
    // The same hash in two games is two machines; each game's answers hold its own alone.
    StoredReport other = Stored(kDay0 + 11 * kHourMs, "m1", "7");
    other.game = "sequel";
    other.gameVersion = "2.0";
    StoreDirectly(database, {Stored(kDay0 + 10 * kHourMs, "m1"), other, Stored(kDay0 + 12 * kHourMs, "m2")});
    const std::string range = "?from=2024-03-10&to=2024-03-10";
    const json plain = Get(server.DashboardPort(), "/api/summary" + range);
    EXPECT_EQ(plain["reports"], 2);
    EXPECT_EQ(plain["machines"], 2);
    EXPECT_EQ(plain["versions"], json::parse(R"(["1.0"])"));
    const json sequel = Get(server.DashboardPort(), "/api/summary" + range + "&game=sequel");
    EXPECT_EQ(sequel["reports"], 1);
    EXPECT_EQ(sequel["machines"], 1);
    EXPECT_EQ(sequel["versions"], json::parse(R"(["2.0"])"));
    const json chapters = Get(server.DashboardPort(), "/api/chapters" + range + "&game=sequel");
    EXPECT_EQ(chapters["chapters"], json::parse(R"([{"chapter": "7", "machines": 1, "share": 1.0}])"));
    EXPECT_EQ(Get(server.DashboardPort(), "/api/hardware" + range + "&game=none")["machines"], 0);
}

// Each game posts to its own path; every answer and export holds one game's reports.
TEST_P(DashboardAnswers, EachGamePostsToItsOwnPath)
{
    TestServer server(database.Location(), {"--games", "alpha,beta"});
    const std::string body = GermanBody("hello");
    const std::pair<std::string, int> posts[] = {
        {"collect", 200},       {"collect/alpha", 200},  {"collect/beta", 200},  {"collect/beta", 200},
        {"collect/gamma", 404}, {"collect/alpha/", 404}, {"collect/Alpha", 404},
    };
    for (const auto& [path, status] : posts) EXPECT_EQ(PlugInPost(server.Port(), path, body).status, status) << path;
    EXPECT_EQ(database.Query("SELECT game, count(*) FROM reports GROUP BY game ORDER BY game"),
              (std::vector<Row>{{"", "1"}, {"alpha", "1"}, {"beta", "2"}}));

    // One hash, three games: a machine in each.
    const std::pair<std::string, int> games[] = {{"", 1}, {"alpha", 1}, {"beta", 2}};
    for (const auto& [game, reports] : games) {
        const json summary = Get(server.DashboardPort(), "/api/summary?game=" + game);
        EXPECT_EQ(summary["game"], game);
        EXPECT_EQ(summary["reports"], reports) << game;
        EXPECT_EQ(summary["machines"], 1) << game;
        EXPECT_EQ(summary["games"], json::parse(R"(["", "alpha", "beta"])"));
        const HttpAnswer exported = Request(server.DashboardPort(), "GET", "/export.ndjson?game=" + game);
        ASSERT_EQ(exported.status, 200);
        EXPECT_EQ(std::count(exported.body.begin(), exported.body.end(), '\n'), reports) << game;
    }
    for (const std::string bad : {"Alpha", "a%2Fb", "..", "-a"}) {
        EXPECT_EQ(Request(server.DashboardPort(), "GET", "/api/players?game=" + bad).status, 400) << bad;
    }
}

// A database whose roll-ups were folded before messages had theirs: the update folds every
// report again, so that the texts stored before it are counted.
TEST_P(DashboardAnswers, AnUpdateFoldsTheMessagesOfReportsStoredBefore)
{
    {
        TestServer before(database.Location());
        StoreDirectly(database, {Stored(kDay0, "m1", "1", "Old crash")});
        AwaitRollups(before.DashboardPort());
    }
    // As before step 5 (a step not taken is taken, whatever steps after it were).
    database.Execute("DROP TABLE messages; DROP TABLE message_days; DROP TABLE minute_figures; "
                     "DELETE FROM day_sets WHERE kind = 5; DELETE FROM schema_migrations WHERE version = 5");
    TestServer server(database.Location());
    const json answer = Get(server.DashboardPort(), "/api/messages?from=2024-03-10&to=2024-03-10");
    ASSERT_EQ(answer["messages"].size(), 1u);
    EXPECT_EQ(answer["messages"][0]["text"], "Old crash");
    EXPECT_EQ(answer["messages"][0]["machines"], 1);
    EXPECT_EQ(Get(server.DashboardPort(), "/api/summary?from=2024-03-10&to=2024-03-10")["machines"], 1);
}

// Texts first seen before the range and inside it; "Tick" hidden on request; a search that
// ignores case and takes % as it is.
TEST_P(DashboardAnswers, MessagesMostFrequentFirstWithTheirFirstDay)
{
    TestServer server(database.Location());
    const std::int64_t mar5 = *ParseDay("2024-03-05") * kDayMsInTests;
    std::vector<StoredReport> reports = {
        Stored(mar5 + kHourMs, "m1", "1", "Crash in chapter 3"),
        Stored(kDay0 + kHourMs, "m1", "1", "Crash in chapter 3"),
        Stored(kDay0 + 2 * kHourMs, "m1", "1", "Crash in chapter 3"),
        Stored(kDay0 + kDayMsInTests, "m2", "1", "Crash in chapter 3"),
        Stored(kDay0 + kDayMsInTests + kHourMs, "m1", "1", "New error: 50% done"),
        Stored(kDay0 + 3 * kDayMsInTests, "m3", "1", "New error: 50% done"),  // after the range
        Stored(kDay0 + kHourMs, "", "1", "Tick"),
    };
    for (const std::string machine : {"m1", "m2", "m3"})
        reports.push_back(Stored(kDay0 + 5 * kHourMs, machine, "1", "Tick"));
    StoredReport other = Stored(kDay0 + 6 * kHourMs, "m1", "1", "New error: 50% done");
    other.game = "sequel";
    reports.push_back(other);
    StoreDirectly(database, reports);

    const std::string range = "/api/messages?from=2024-03-10&to=2024-03-12";
    const json all = Get(server.DashboardPort(), range);
    EXPECT_EQ(all["texts"], 3);
    EXPECT_EQ(all["messages"], json::parse(R"([
        {"text": "Tick", "reports": 4, "machines": 3, "first_seen": "2024-03-10", "last_seen": "2024-03-10", "new": true},
        {"text": "Crash in chapter 3", "reports": 3, "machines": 2, "first_seen": "2024-03-05", "last_seen": "2024-03-11", "new": false},
        {"text": "New error: 50% done", "reports": 1, "machines": 1, "first_seen": "2024-03-11", "last_seen": "2024-03-13", "new": true}])"));

    const json hidden = Get(server.DashboardPort(), range + "&hide_ticks=1");
    EXPECT_EQ(hidden["texts"], 2);
    EXPECT_EQ(hidden["messages"][0]["text"], "Crash in chapter 3");
    const std::pair<std::string, std::vector<std::string>> searches[] = {
        {"ERROR", {"New error: 50% done"}},    {"50%25", {"New error: 50% done"}}, {"0%25d", {}}, {"c_", {}},
        {"chapter+3", {"Crash in chapter 3"}},
    };
    for (const auto& [search, texts] : searches) {
        std::vector<std::string> found;
        const json answer = Get(server.DashboardPort(), range + "&search=" + search);
        for (const json& m : answer["messages"]) found.push_back(m["text"]);
        EXPECT_EQ(found, texts) << search;
    }
    EXPECT_EQ(Get(server.DashboardPort(), range + "&game=sequel")["messages"][0]["machines"], 1);
    EXPECT_EQ(Request(server.DashboardPort(), "GET", range + "&hide_ticks=yes").status, 400);
}

// "Came back on day N": a report on the UTC day N days after the machine's first one, not
// before and not after; the same hash in another game is another machine.
TEST_P(DashboardAnswers, RetentionCountsReturnsOnExactlyDayOneSevenAndThirty)
{
    TestServer server(database.Location());
    const std::int64_t mon = *ParseDay("2024-03-04") * kDayMsInTests;  // a Monday
    auto on = [mon](int day, const std::string& machine, std::int64_t at = 12 * kHourMs) {
        return Stored(mon + day * kDayMsInTests + at, machine);
    };
    StoredReport elsewhere = on(7, "day1");
    elsewhere.game = "sequel";
    StoreDirectly(database,
                  {on(0, "day1"), on(1, "day1"), on(0, "day7"), on(7, "day7"), on(0, "day30"), on(30, "day30"),
                   on(0, "around7"), on(6, "around7"), on(8, "around7"), on(0, "never"),
                   on(0, "midnight", kDayMsInTests - 1), on(1, "midnight", 0), on(0, "day31"), on(31, "day31"),
                   on(1, "tuesday"), on(2, "tuesday"), elsewhere});

    const json days = Get(server.DashboardPort(), "/api/retention?cohort=day&from=2024-03-04&to=2024-03-05");
    EXPECT_EQ(days["cohort"], "day");
    ASSERT_EQ(days["cohorts"].size(), 2u);
    const json& monday = days["cohorts"][0];
    EXPECT_EQ(monday["cohort"], "2024-03-04");
    EXPECT_EQ(monday["machines"], 7);
    EXPECT_EQ(monday["day_1"]["machines"], 2);  // day1, midnight
    EXPECT_EQ(monday["day_7"]["machines"], 1);
    EXPECT_EQ(monday["day_30"]["machines"], 1);
    EXPECT_NEAR(monday["day_1"]["share"].get<double>(), 2.0 / 7, 1e-9);
    EXPECT_EQ(days["cohorts"][1]["machines"], 1);
    EXPECT_EQ(days["cohorts"][1]["day_1"]["machines"], 1);

    // The week of Monday the 4th, asked from its Wednesday: the cohort holds the days asked for.
    const json weeks = Get(server.DashboardPort(), "/api/retention?from=2024-03-04&to=2024-03-17");
    ASSERT_EQ(weeks["cohorts"].size(), 2u);
    EXPECT_EQ(weeks["cohorts"][0]["machines"], 8);
    EXPECT_EQ(weeks["cohorts"][0]["last_day"], "2024-03-10");
    EXPECT_EQ(weeks["cohorts"][0]["day_1"]["machines"], 3);
    EXPECT_EQ(weeks["cohorts"][1]["machines"], 0);
    EXPECT_EQ(Get(server.DashboardPort(), "/api/retention?from=2024-03-06&to=2024-03-06")["cohorts"][0]["cohort"],
              "2024-03-06");
    // Days still to come are not known yet.
    const std::string today = DayText(Today());
    const json now = Get(server.DashboardPort(), "/api/retention?cohort=day&from=" + today + "&to=" + today);
    EXPECT_EQ(now["cohorts"][0]["day_1"], nullptr);
    EXPECT_EQ(Request(server.DashboardPort(), "GET", "/api/retention?cohort=month").status, 400);
}

// A machine that played both versions counts in both.
TEST_P(DashboardAnswers, TwoVersionsSideBySide)
{
    TestServer server(database.Location());
    auto play = [](std::int64_t at, const std::string& machine, const std::string& version,
                   const std::string& chapter) {
        StoredReport r = Stored(kDay0 + at, machine, chapter);
        r.gameVersion = version;
        return r;
    };
    StoreDirectly(database,
                  {play(0, "both", "1.0", "1"), play(kMinuteMs, "both", "1.0", "2"), play(kHourMs, "both", "1.1", "1"),
                   play(kHourMs + kMinuteMs, "both", "1.1", "2"), play(kHourMs + 2 * kMinuteMs, "both", "1.1", "3"),
                   play(0, "old", "1.0", "1"), play(0, "new", "1.1", "1"), play(kMinuteMs, "new", "1.1", "2")});
    const json answer = Get(server.DashboardPort(), "/api/compare?from=2024-03-10&to=2024-03-10&a=1.0&b=1.1");
    EXPECT_EQ(answer["a"]["version"], "1.0");
    EXPECT_EQ(answer["a"]["machines"], 2);
    EXPECT_EQ(answer["b"]["machines"], 2);
    EXPECT_EQ(answer["a"]["sessions"], 2);
    EXPECT_EQ(answer["b"]["sessions"], 2);
    EXPECT_EQ(answer["chapters"], json::parse(R"([
        {"chapter": "1", "a": {"machines": 2, "share": 1.0, "drop": null}, "b": {"machines": 2, "share": 1.0, "drop": null}},
        {"chapter": "2", "a": {"machines": 1, "share": 0.5, "drop": 0.5}, "b": {"machines": 2, "share": 1.0, "drop": 0.0}},
        {"chapter": "3", "a": {"machines": 0, "share": 0.0, "drop": 1.0}, "b": {"machines": 1, "share": 0.5, "drop": 0.5}}])"));
}

// Reports posted now show in the minutes of the last hour, each game apart.
TEST_P(DashboardAnswers, LiveMinutesOfTheLastHour)
{
    TestServer server(database.Location(), {"--games", "alpha"});
    const std::string hash = "3c8e6cd3c9ad5e6f1d0c6a5c3f6b6b47";
    std::string other = GermanBody("live");
    other.replace(other.find(hash), hash.size(), "00000000000000000000000000000001");
    for (const std::string& body : {GermanBody("live"), GermanBody("live"), other}) {
        ASSERT_EQ(PlugInPost(server.Port(), "collect", body).status, 200);
    }
    ASSERT_EQ(PlugInPost(server.Port(), "collect/alpha", other).status, 200);
    StoreDirectly(database, {Stored(NowMillis() - 2 * kHourMs, "old")});
    const json live = Get(server.DashboardPort(), "/api/live");
    ASSERT_EQ(live["minutes"].size(), 60u);
    EXPECT_EQ(live["reports"], 3);
    EXPECT_EQ(live["machines"], 2);
    long long reports = 0;
    for (const json& minute : live["minutes"]) reports += minute["reports"].get<long long>();
    EXPECT_EQ(reports, 3);
    EXPECT_EQ(Get(server.DashboardPort(), "/api/live?game=alpha")["reports"], 1);
}

TEST_P(DashboardAnswers, ChaptersByNumberThenWordsAndUnknownLast)
{
    TestServer server(database.Location());
    std::vector<StoredReport> reports;
    const std::string played[] = {"10", "", "epilogue", "2", "1", "3", "prologue"};
    for (std::size_t i = 0; i < std::size(played); ++i) {
        reports.push_back(Stored(kDay0 + static_cast<std::int64_t>(i) * kMinuteMs, "c" + std::to_string(i), played[i]));
    }
    StoreDirectly(database, reports);
    const json answer = Get(server.DashboardPort(), "/api/chapters?from=2024-03-10&to=2024-03-10");
    std::vector<std::string> order;
    for (const json& c : answer["chapters"]) order.push_back(c["chapter"]);
    EXPECT_EQ(order, (std::vector<std::string>{"1", "2", "3", "10", "epilogue", "prologue", "unknown"}));
}

TEST_P(DashboardAnswers, ResolutionsBeyondTheTopTenAreOther)
{
    TestServer server(database.Location());
    std::vector<StoredReport> reports;
    for (int i = 0; i < 12; ++i) {
        StoredReport r = Stored(kDay0 + i * kMinuteMs, "r" + std::to_string(i));
        // Two machines at 1920x1080, ten more each at a screen of its own.
        r.screenWidth = i < 2 ? 1920 : 1000 + i - 2;
        r.screenHeight = i < 2 ? 1080 : 700;
        reports.push_back(r);
    }
    StoreDirectly(database, reports);
    const auto shares =
        Shares(Get(server.DashboardPort(), "/api/hardware?from=2024-03-10&to=2024-03-10")["facets"]["resolution"]);
    ASSERT_EQ(shares.size(), 11u);
    EXPECT_EQ(shares[0], std::make_tuple(std::string("1920x1080"), 2LL, 167LL));
    EXPECT_EQ(std::get<0>(shares[1]), "1000x700");
    EXPECT_EQ(std::get<0>(shares[9]), "1008x700");
    EXPECT_EQ(shares[10], std::make_tuple(std::string("other"), 1LL, 83LL));
}

TEST_P(DashboardAnswers, SessionsFollowTheThirtyMinuteGapAcrossFolds)
{
    TestServer server(database.Location());
    auto at = [](std::int64_t ms) { return Stored(kDay0 + ms, "s1"); };
    // 30 minutes after the report before it is the same session; a millisecond more is not.
    StoreDirectly(database,
                  {at(10 * kHourMs), at(10 * kHourMs + 20 * kMinuteMs), at(10 * kHourMs + 50 * kMinuteMs),
                   at(11 * kHourMs + 20 * kMinuteMs + 1), Stored(kDay0 + 12 * kHourMs, "s2")});
    const std::string range = "/api/sessions?from=2024-03-10&to=2024-03-10";
    const json first = Get(server.DashboardPort(), range);
    EXPECT_EQ(first["sessions"], 3);
    EXPECT_DOUBLE_EQ(first["median_seconds"].get<double>(), 0);

    // Reports that come later continue the machine's last session or start new ones.
    StoreDirectly(database, {at(11 * kHourMs + 40 * kMinuteMs), at(13 * kHourMs)});
    const json second = Get(server.DashboardPort(), range);
    EXPECT_EQ(second["sessions"], 4);
    EXPECT_EQ(second["machines"], 2);
    EXPECT_DOUBLE_EQ(second["sessions_per_machine"].get<double>(), 2.0);
    // Lengths 0, 0, 19:59 and 50:00 (in whole seconds): the median lies between the middle two.
    EXPECT_DOUBLE_EQ(second["median_seconds"].get<double>(), 1199.0 / 2);
    std::vector<long long> distribution;
    for (const json& bucket : second["distribution"]) distribution.push_back(bucket["sessions"]);
    EXPECT_EQ(distribution, (std::vector<long long>{2, 0, 1, 1, 0, 0, 0}));
    EXPECT_EQ(second["distribution"][0]["length"], "under 5 min");

    const auto rows = database.Query("SELECT start_at - " + std::to_string(kDay0) + ", end_at - "
                                     + std::to_string(kDay0) + ", reports FROM sessions ORDER BY start_at");
    const std::vector<Row> expected = {
        {std::to_string(10 * kHourMs), std::to_string(10 * kHourMs + 50 * kMinuteMs), "3"},
        {std::to_string(11 * kHourMs + 20 * kMinuteMs + 1), std::to_string(11 * kHourMs + 40 * kMinuteMs), "2"},
        {std::to_string(12 * kHourMs), std::to_string(12 * kHourMs), "1"},
        {std::to_string(13 * kHourMs), std::to_string(13 * kHourMs), "1"},
    };
    EXPECT_EQ(rows, expected);
}

// A small RFC 4180 reader: the fields of each record.
std::vector<std::vector<std::string>> ReadCsv(const std::string& text)
{
    std::vector<std::vector<std::string>> records(1, std::vector<std::string>(1));
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        std::string& field = records.back().back();
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            records.back().emplace_back();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
            records.emplace_back(1);
        } else {
            field += c;
        }
    }
    if (records.back().size() == 1 && records.back()[0].empty()) records.pop_back();
    return records;
}

TEST_P(DashboardAnswers, ExportsHoldTheRangeAsCsvAndNdjson)
{
    TestServer server(database.Location());
    const std::string messages[] = {
        "=HYPERLINK(\"http://evil.example\",\"click\")",
        "plain, with a comma and \"quotes\"",
        "two\nlines",
        "\xE4\xB8\xAD\xE6\x96\x87",  // Chinese, as the server decoded it
        "-1+2",
    };
    std::vector<StoredReport> reports;
    for (int i = 0; i < 5; ++i) {
        reports.push_back(Stored(kDay0 + i * kMinuteMs, "e", "1", messages[i]));
    }
    reports.push_back(Stored(kDay0 - 1, "e", "1", "the day before"));
    StoredReport other = Stored(kDay0 + kHourMs, "e", "1", "another version");
    other.gameVersion = "2.0";
    reports.push_back(other);
    StoreDirectly(database, reports);

    const HttpAnswer csv =
        Request(server.DashboardPort(), "GET", "/export.csv?from=2024-03-10&to=2024-03-10&version=1.0");
    ASSERT_EQ(csv.status, 200);
    EXPECT_NE(csv.head.find("text/csv"), std::string::npos);
    EXPECT_NE(csv.head.find("filename=\"reports-2024-03-10-to-2024-03-10.csv\""), std::string::npos) << csv.head;
    ASSERT_TRUE(csv.body.starts_with("\xEF\xBB\xBF"));
    const auto records = ReadCsv(csv.body.substr(3));
    ASSERT_EQ(records.size(), 6u) << csv.body;
    const auto& header = records[0];
    const auto column = [&header](const std::string& name) {
        return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) - header.begin());
    };
    ASSERT_LT(column("message"), header.size());
    const std::string shown[] = {"'" + messages[0], messages[1], messages[2], messages[3], "'" + messages[4]};
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(records[i + 1].size(), header.size()) << i;
        EXPECT_EQ(records[i + 1][column("message")], shown[i]);
        EXPECT_EQ(records[i + 1][column("machine_hash")], "e");
        EXPECT_EQ(records[i + 1][column("windowed")], "false");
    }
    EXPECT_EQ(records[1][column("received_at")], "2024-03-10T00:00:00.000Z");
    EXPECT_EQ(records[1][column("memory_bytes")], "8589934592");

    // NDJSON: the texts as they are (no spreadsheet reads it), typed values typed.
    const HttpAnswer ndjson = Request(server.DashboardPort(), "GET", "/export.ndjson?from=2024-03-10&to=2024-03-10");
    ASSERT_EQ(ndjson.status, 200);
    std::istringstream lines(ndjson.body);
    std::vector<json> objects;
    for (std::string line; std::getline(lines, line);) objects.push_back(json::parse(line));
    ASSERT_EQ(objects.size(), 6u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(objects[i]["message"], messages[i]);
    EXPECT_EQ(objects[5]["message"], "another version");
    EXPECT_EQ(objects[0]["windowed"], false);
    EXPECT_EQ(objects[0]["memory_bytes"], 8589934592LL);
    EXPECT_EQ(objects[0]["os_edition"], nullptr);
}

TEST_P(DashboardAnswers, TheRollUpsMissNoReportThatArrivesWhileTheyFold)
{
    // Reports stored by concurrent clients while the dashboard is asked again and again:
    // each one is counted once, whatever order their transactions end in. On PostgreSQL
    // two servers store at once, as behind a load balancer, so that a transaction that
    // took its ids first may end last.
    TestServer server(database.Location());
    std::unique_ptr<TestServer> second;
    if (database.Kind() == DatabaseKind::Postgres) second = std::make_unique<TestServer>(database.Location());
    constexpr int kClients = 8;
    constexpr int kEach = 60;
    std::atomic<int> stored{0};
    {
        std::vector<std::jthread> clients;
        for (int c = 0; c < kClients; ++c) {
            const unsigned short port = second && c % 2 == 1 ? second->Port() : server.Port();
            clients.emplace_back([&, c, port] {
                for (int i = 0; i < kEach; ++i) {
                    const std::string body = GermanBody("c" + std::to_string(c) + " " + std::to_string(i));
                    if (PlugInPost(port, "collect", body).status == 200) ++stored;
                }
            });
        }
        while (stored < kClients * kEach) {
            if (Request(server.DashboardPort(), "GET", "/api/summary").status != 200) break;
        }
    }
    ASSERT_EQ(stored, kClients * kEach);
    EXPECT_EQ(Get(server.DashboardPort(), "/api/summary")["reports"], kClients * kEach);
    EXPECT_EQ(database.Value("SELECT sum(reports) FROM day_figures WHERE version_id = 0"),
              std::to_string(kClients * kEach));
    EXPECT_EQ(database.Value("SELECT sum(reports) FROM sessions"), std::to_string(kClients * kEach));
}

ON_EACH_DATABASE(DashboardAnswers);

TEST(RollupsOnPostgres, AFolderWhoseConnectionBrokeFoldsAgainOnlyOnceItHoldsTheLock)
{
    const TestDatabase database(DatabaseKind::Postgres);
    TestServer server(database.Location());
    EXPECT_EQ(PlugInPost(server.Port(), "collect", GermanBody("first")).status, 200);
    AwaitRollups(server.DashboardPort());
    // The folder's session ends (its lock with it), and another takes the lock at once.
    const std::unique_ptr<PGconn, void (*)(PGconn*)> other(PQconnectdb(database.Location().c_str()), PQfinish);
    PQclear(PQexec(other.get(),
                   "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                   "WHERE application_name = 'tallyserver folder'"));
    PQclear(PQexec(other.get(), "SELECT pg_advisory_lock(7311482393)"));
    EXPECT_EQ(PlugInPost(server.Port(), "collect", GermanBody("second")).status, 200);
    // The folder finds its connection gone, and folds nothing while the lock is another's.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (server.Log().find("roll-ups: PostgreSQL") == std::string::npos && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(server.Log().find("roll-ups: PostgreSQL"), std::string::npos) << server.Log();
    EXPECT_EQ(json::parse(Request(server.DashboardPort(), "GET", "/api/status").body)["caught_up"], false);
    PQclear(PQexec(other.get(), "SELECT pg_advisory_unlock(7311482393)"));
    AwaitRollups(server.DashboardPort());
    EXPECT_EQ(Get(server.DashboardPort(), "/api/summary")["reports"], 2);
    const std::string log = server.Log();
    const auto first = log.find("this server folds them in");
    EXPECT_NE(log.find("this server folds them in", first + 1), std::string::npos) << log;
}

// Who may ask. The server alone, on SQLite.
class DashboardAccessTest : public testing::Test {
protected:
    TestDatabase database{DatabaseKind::Sqlite};
};

TEST_F(DashboardAccessTest, BeyondLoopbackEveryAnswerNeedsTheToken)
{
    const std::string token = "a2f0c3d9e8b7a6f5c4d3";
    const TempDir dir;
    WriteFile(dir / "token", token + "\n");
    // Listening on every address (reached here through loopback), from a file.
    TestServer server(database.Location(), {"--dashboard", "0.0.0.0:0", "--dashboard-token-file", dir / "token"});
    ASSERT_NE(server.DashboardPort(), 0) << server.Log();
    EXPECT_NE(server.Log().find("token required"), std::string::npos);
    const std::string basicRight = "Authorization: Basic c3R1ZGlvOmEyZjBjM2Q5ZThiN2E2ZjVjNGQz\r\n";  // studio:token
    const std::string basicWrong = "Authorization: Basic c3R1ZGlvOmEyZjBjM2Q5ZThiN2E2ZjVjNGQ0\r\n";  // last digit off
    for (const std::string path : {"/", "/index.html", "/dashboard.js", "/vendor/chart.umd.min.js", "/api/summary",
                                   "/api/players?from=2024-01-01", "/api/hardware", "/export.csv", "/export.ndjson",
                                   "/no-such-page", "/../../etc/passwd"}) {
        for (const std::string& wrong : {std::string(), basicWrong, "Authorization: Bearer " + token + "0\r\n",
                                         std::string("Authorization: Bearer\r\n")}) {
            const HttpAnswer refused = Request(server.DashboardPort(), "GET", path, "", wrong);
            EXPECT_EQ(refused.status, 401) << path << " with " << wrong;
            EXPECT_NE(refused.head.find("WWW-Authenticate: Basic"), std::string::npos) << refused.head;
        }
        const int expected = path == "/no-such-page" || path.starts_with("/..") ? 404 : 200;
        EXPECT_EQ(Request(server.DashboardPort(), "GET", path, "", basicRight).status, expected) << path;
        EXPECT_EQ(Request(server.DashboardPort(), "GET", path, "", "Authorization: Bearer " + token + "\r\n").status,
                  expected)
            << path;
    }
    // The ingest port asks players for nothing.
    EXPECT_EQ(PlugInPost(server.Port(), "collect", GermanBody("a player")).status, 200);
}

TEST_F(DashboardAccessTest, BeyondLoopbackWithoutATokenEveryoneSignsIn)
{
    // No one yet: nothing is open, and the page is the sign-in page.
    TestServer server(database.Location(), {"--dashboard", "0.0.0.0:0"});
    EXPECT_NE(server.Log().find("sign-in required"), std::string::npos) << server.Log();
    for (const std::string path : {"/api/summary", "/export.csv", "/dashboard.js", "/no-such-page"}) {
        const HttpAnswer refused = Request(server.DashboardPort(), "GET", path);
        EXPECT_EQ(refused.status, 401) << path;
        EXPECT_EQ(refused.head.find("WWW-Authenticate"), std::string::npos) << refused.head;
    }
    const HttpAnswer page = Request(server.DashboardPort(), "GET", "/");
    EXPECT_EQ(page.status, 303);
    EXPECT_NE(page.head.find("Location: /signin\r\n"), std::string::npos) << page.head;
    EXPECT_EQ(Request(server.DashboardPort(), "GET", "/signin").status, 200);

    // A token file that can't be read, or a token too short to resist guessing, ends the start.
    const TempDir dir;
    ChildProcess missing({ServerBinary(), "--listen", "127.0.0.1:0", "--database", database.Location(), "--dashboard",
                          "0.0.0.0:0", "--dashboard-token-file", "/nonexistent"},
                         {}, dir / "missing.log");
    EXPECT_NE(missing.Wait(60s).value_or(0), 0);
    EXPECT_NE(ReadFile(dir / "missing.log").find("token"), std::string::npos) << ReadFile(dir / "missing.log");
    EXPECT_EQ(ReadFile(dir / "missing.log").find("listening on"), std::string::npos);
    ChildProcess weak(
        {ServerBinary(), "--listen", "127.0.0.1:0", "--database", database.Location(), "--dashboard", "0.0.0.0:0"},
        {"TALLYSERVER_DASHBOARD_TOKEN=secret"}, dir / "weak.log");
    EXPECT_NE(weak.Wait(60s).value_or(0), 0);
    EXPECT_NE(ReadFile(dir / "weak.log").find("at least 16 characters"), std::string::npos);
}

TEST_F(DashboardAccessTest, OnLoopbackTheDashboardIsOpenAndRefusesNonsense)
{
    TestServer server(database.Location());
    const HttpAnswer page = Request(server.DashboardPort(), "GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.head.find("Content-Security-Policy: default-src 'self'"), std::string::npos) << page.head;
    EXPECT_NE(page.body.find("<title>"), std::string::npos);
    EXPECT_EQ(Request(server.DashboardPort(), "GET", "/vendor/chart.umd.min.js").status, 200);
    const HttpAnswer bad = Request(server.DashboardPort(), "GET", "/api/players?from=2024-02-30");
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(json::parse(bad.body)["error"].get<std::string>().find("2024-02-30"), std::string::npos);
    EXPECT_EQ(Request(server.DashboardPort(), "GET", "/api/players?from=2024-03-02&to=2024-03-01").status, 400);
    const HttpAnswer endless = Request(server.DashboardPort(), "GET", "/api/players?from=1970-01-01&to=9999-12-31");
    EXPECT_EQ(endless.status, 400);
    EXPECT_NE(endless.body.find("at most 3660 days"), std::string::npos) << endless.body;
    EXPECT_EQ(Request(server.DashboardPort(), "POST", "/api/players", "{}").status, 405);
    // The dashboard's paths are not the players' port's.
    EXPECT_EQ(Request(server.Port(), "GET", "/api/summary").status, 404);
    EXPECT_EQ(Request(server.DashboardPort(), "POST", "/collect", GermanBody("lost")).status, 404);
}

}  // namespace
