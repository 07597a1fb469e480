// The dashboard in a real browser (Debian's Chromium, driven by tools/browser/dashboard.mjs):
// reports of days gone by and reports the real plug-in posts under Wine, shown as the
// numbers they make, at 1280 px with no cell cut; the date and version filters change
// them; the page logs no error, also when opened with the token in its address. On SQLite
// and on PostgreSQL.
#include "Fixtures.h"
#include "dashboard/DashboardQueries.h"
#include "dashboard/Filter.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Table = std::vector<std::vector<std::string>>;

// The same value reaches the server through its environment and comes back as a Bearer header, as
// the plan's token or inside the address, so the tests share one constant.
const std::string kToken = "b7e1c2d3a4f5e6d7c8b9a0";
// A common laptop's width, where the survey's four narrow columns once cut their labels.
constexpr int kWidth = 1280;

// An unset variable becomes an empty string, because building a std::string from the null pointer
// getenv returns would be undefined behaviour.
std::string Environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Runs the browser driver with a plan; its one line of JSON.
json Browse(const json& plan)
{
    // Each browse has its own directory, so the output read below can only come from this run.
    const TempDir dir;
    ChildProcess driver({Environment("TALLY_NODE"), Environment("TALLY_BROWSER_DRIVER"), plan.dump()}, {},
                        dir / "driver.out");
    // The limit covers the whole plan, browser start and every await included; a plan with many
    // more steps needs it raised.
    const auto code = driver.Wait(240s);
    const std::string output = ReadFile(dir / "driver.out");
    if (code != 0) throw std::runtime_error("the browser driver failed:\n" + output);
    // Anything printed before the result is skipped by taking the last line that starts with a
    // brace. For "note\n{...}" the match is at 4 and the JSON starts at 5. Output that starts with
    // the brace itself has no such match and is parsed whole. The driver must therefore print its
    // result on a single line.
    const auto start = output.rfind("\n{");
    return json::parse(start == std::string::npos ? output : output.substr(start + 1));
}

Table TableOf(const json& read, const std::string& name)
{
    // at() throws when the page had no such table, which fails the test with the missing name;
    // operator[] on a const object needs the key to exist. Every cell must be a JSON string, or
    // get throws too.
    return read.at("tables").at(name).get<Table>();
}

// The row of a day in the players' table, or nothing.
std::vector<std::string> DayRow(const Table& players, const std::string& day)
{
    // An empty result never equals an expected row, so a missing day shows up as a plain mismatch
    // in the caller's EXPECT_EQ. The empty check keeps row[0] valid.
    for (const auto& row : players) {
        if (!row.empty() && row[0] == day) return row;
    }
    return {};
}

// Every read of a browse: the page shown whole, every request answered, no console error.
void ExpectAShownPage(const json& result)
{
    // These are EXPECTs, so one run reports every broken width and message together. With no reads
    // the loop checks nothing, which is why the callers also assert how many reads they got.
    EXPECT_EQ(result["status"], 200);
    // Compared with an empty array and not merely tested for emptiness: a missing list would be
    // null and must fail.
    EXPECT_EQ(result["console"], json::array()) << result["console"];
    EXPECT_EQ(result["problems"], json::array()) << result["problems"];
    for (const json& read : result["reads"]) {
        EXPECT_EQ(read["state"], "ready") << read["problem"];
        EXPECT_EQ(read["cut"], json::array()) << "cut at " << read["width"] << " px";
        EXPECT_EQ(read["wide"], json::array()) << "past the viewport at " << read["width"] << " px";
        EXPECT_EQ(read["broken"], json::array()) << "words broken across lines at " << read["width"] << " px";
    }
}

// Written as a two-argument predicate for EXPECT_PRED2, which prints both strings when it fails. A
// text missing from the page is null, and get then throws.
bool BeginsWith(const json& text, const std::string& start)
{
    return text.get<std::string>().starts_with(start);
}

std::string Percent(int part, int whole)
{
    char text[32];
    // Multiplying by 100.0 first makes the division a floating one: 2 of 5 gives "40.0 %", where
    // integers would give 0. The doubled sign prints one percent sign, and whole must not be zero.
    std::snprintf(text, sizeof text, "%.1f %%", 100.0 * part / whole);
    return text;
}

// The tests of this suite run once per database kind, on the database of the base class. The
// helpers use ASSERT and FAIL, which return from the function they stand in, so both must return
// void.
class DashboardInABrowser : public OnEachDatabase {
protected:
    // The real plug-in, in a Spanish Windows, sends two reports from chapter 2 of 1.0.
    void PlayWithThePlugIn(unsigned short port)
    {
        const std::string dist = Environment("TALLY_WINDOWS_DIST");
        const TempDir dir;
        ChildProcess host({Environment("TALLY_WINE_RUN"), dist + "/scripthost.exe", dist + "/Tallyhook.dll"},
                          {"LC_ALL=es_ES.UTF-8"}, dir / "scripthost.out", true);
        // One command per line: the first two lines set up the object that later calls address as
        // s, and the third sends the first report. The port is that of the server under test.
        host.WriteInput("windowed \"false\"\nnew s \"http://127.0.0.1:" + std::to_string(port)
                        + "/collect\" \"2\" \"es\" \"1.0\"\ncall s Send \"first\"\n");
        // The second report is sent only after the first is in the database, so the two cannot
        // overtake each other.
        WaitForReports(1, dir / "scripthost.out");
        host.WriteInput("call s Send \"second\"\n");
        WaitForReports(2, dir / "scripthost.out");
        // Closing the input tells the host that no more commands follow; only then is its exit
        // awaited.
        host.CloseInput();
        ASSERT_EQ(host.Wait(120s), 0) << ReadFile(dir / "scripthost.out");
    }

    void WaitForReports(int count, const std::string& log) const
    {
        // Polls the table every 100 ms, 1200 times, so it gives up after about two minutes. It
        // counts all rows, whoever stored them, and so works only while nothing else has filled
        // the table.
        for (int tries = 0; tries < 1200; ++tries) {
            if (std::stoi(Count("reports")) >= count) return;
            std::this_thread::sleep_for(100ms);
        }
        FAIL() << "the plug-in's reports did not arrive\n" << ReadFile(log);
    }
};

// The plug-in plays first, eight reports of earlier days are then stored beside its two, and one
// browse reads the page three times: unfiltered, for one day, and for one version.
TEST_P(DashboardInABrowser, ShowsTheStoredNumbersAndFiltersThem)
{
    TestServer server(database.Location(), {}, {"TALLYSERVER_DASHBOARD_TOKEN=" + kToken});
    // This must come before StoreDirectly: WaitForReports counts every row, so stored reports
    // would satisfy it at once, and the query below expects the plug-in's two rows alone. The
    // macro stops the test when an ASSERT inside the helper has failed.
    ASSERT_NO_FATAL_FAILURE(PlayWithThePlugIn(server.Port()));
    const auto plugIn = database.Query("SELECT machine_hash, os_name, received_at FROM reports");
    ASSERT_EQ(plugIn.size(), 2u);
    // A report without a system name is expected in the Windows table as "unknown".
    const std::string plugInOs = plugIn[0][1].value_or("unknown");
    // Integer division drops the time of day and leaves a day number. It is taken from the stored
    // report and not from the clock, so the expected days stay tied to the plug-in's own.
    const std::int64_t today = std::stoll(plugIn[0][2].value()) / kDayMsInTests;
    const std::int64_t day0 = (today - 3) * kDayMsInTests;

    // Four players in the three days before.
    auto a = [&](std::int64_t at, const std::string& chapter) {
        // Machine a keeps the default version and changes only its system. The lambdas take a time
        // relative to day0, the first of the three days.
        StoredReport r = Stored(day0 + at, "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1", chapter);
        r.osName = "Windows 7";
        return r;
    };
    auto c = [&](std::int64_t at, const std::string& chapter) {
        StoredReport r = Stored(day0 + at, "c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3", chapter);
        r.osBits = 32;
        r.gameVersion = "1.1";
        return r;
    };
    // Machine b keeps all of Stored's defaults, and is counted below under "Windows 10".
    StoredReport b = Stored(day0 + 12 * kHourMs, "b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2", "1");
    StoredReport d = Stored(day0 + 2 * kDayMsInTests + 8 * kHourMs, "d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4", "1");
    d.osName = "Windows 11";
    d.gameVersion = "1.1";
    // With the plug-in's two these make ten reports from five machines. They form seven sessions:
    // a has one on each of two days, since its reports 20 minutes apart belong together; c also
    // has two, its pair 10 minutes apart being one; b, d and the plug-in have one each.
    StoreDirectly(database,
                  {a(10 * kHourMs, "1"), a(10 * kHourMs + 20 * kMinuteMs, "1"), b, a(kDayMsInTests + 11 * kHourMs, "2"),
                   c(kDayMsInTests + 9 * kHourMs, "1"), c(kDayMsInTests + 9 * kHourMs + 10 * kMinuteMs, "2"),
                   c(2 * kDayMsInTests + 20 * kHourMs, "3"), d});
    // The browser must not open before this returns, as the figures and the empty notices below
    // count on every report being folded. The request goes to the dashboard's port, so it carries
    // the token here; the servers started without one are asked without a header.
    AwaitRollups(server.DashboardPort(), "Authorization: Bearer " + kToken + "\r\n");

    const std::string d3 = DayText(today - 3);
    const std::string d2 = DayText(today - 2);
    const std::string d1 = DayText(today - 1);
    // The steps run in order and each "read" adds one entry to result["reads"], so the indexes
    // used below follow from this list. The second filter sets both dates again, widening the
    // range from d2 alone to the four days from d3 to today.
    const json plan = {
        {"url", "http://127.0.0.1:" + std::to_string(server.DashboardPort()) + "/"},
        {"token", kToken},
        {"width", kWidth},
        {"steps",
         json::array({{{"read", true}},
                      {{"filter", {{"from", d2}, {"to", d2}}}},
                      {{"read", true}},
                      {{"filter", {{"from", d3}, {"to", DayText(today)}, {"version", "1.1"}}}},
                      {{"read", true}}})},
    };
    const json result = Browse(plan);
    ExpectAShownPage(result);
    // An ASSERT, because the entries are indexed next and a const JSON array must not be read past
    // its end.
    ASSERT_EQ(result["reads"].size(), 3u);

    // The whole default range: the last thirty days.
    const json& all = result["reads"][0];
    // Stops here when the page never became ready; otherwise TableOf could throw on a missing
    // table and hide the page's own message.
    ASSERT_EQ(all["state"], "ready") << all["problem"];
    // Every report folded, none expired: no notice above the views.
    EXPECT_EQ(all["notices"], json::array());
    const Table players = TableOf(all, "players");
    // Days without a report have a row too: only four of the thirty have any here.
    EXPECT_EQ(players.size(), 30u);
    // After the day come machines, new ones, returning ones and reports. On d3 both a and b are
    // new, with two reports and one.
    EXPECT_EQ(DayRow(players, d3), (std::vector<std::string>{d3, "2", "2", "0", "3"}));
    // Machine a returns from the day before and c is new; a sends one report and c two.
    EXPECT_EQ(DayRow(players, d2), (std::vector<std::string>{d2, "2", "1", "1", "3"}));
    EXPECT_EQ(DayRow(players, d1), (std::vector<std::string>{d1, "2", "1", "1", "2"}));
    EXPECT_EQ(DayRow(players, DayText(today)), (std::vector<std::string>{DayText(today), "1", "1", "0", "2"}));
    // Chapters count machines, not reports, against the five of the range: a, b, c and d were in
    // chapter 1, which is 80.0 %; a, c and the plug-in in chapter 2. One machine can count in
    // several chapters, so the shares add up to more than 100 %.
    EXPECT_EQ(TableOf(all, "chapters"), (Table{{"1", "4", "80.0 %"}, {"2", "3", "60.0 %"}, {"3", "1", "20.0 %"}}));
    // Each machine once, with its latest Windows; the plug-in's is whatever Wine says it is.
    std::map<std::string, int> windows = {{"Windows 7", 1}, {"Windows 10", 2}, {"Windows 11", 1}};
    // The index operator adds a missing name with zero first, so a system not listed above ends up
    // with one machine.
    ++windows[plugInOs];
    // The map is sorted by name and cannot be reordered, so its pairs are copied out. The table
    // puts the most machines first and breaks ties by NaturalLess. If Wine reports "Windows 10",
    // that row leads with 3 machines and 60.0 %, followed by Windows 7 and Windows 11 with one
    // each.
    std::vector<std::pair<std::string, int>> order(windows.begin(), windows.end());
    std::stable_sort(order.begin(), order.end(), [](const auto& x, const auto& y) {
        return x.second != y.second ? x.second > y.second : NaturalLess(x.first, y.first);
    });
    Table expectedWindows;
    for (const auto& [name, machines] : order) {
        expectedWindows.push_back({name, std::to_string(machines), Percent(machines, 5)});
    }
    EXPECT_EQ(TableOf(all, "windows"), expectedWindows);
    EXPECT_EQ(all["heads"]["windows"], json({"Version", "Machines", "Share"}));
    EXPECT_EQ(all["heads"]["memory"], json({"Memory", "Machines", "Share"}));
    EXPECT_EQ(all["texts"]["total-machines"], "5");
    EXPECT_EQ(all["texts"]["total-machines-caption"], "machines");
    EXPECT_EQ(all["texts"]["total-reports"], "10");
    EXPECT_EQ(all["texts"]["total-sessions-caption"], "sessions");
    // Only the start of the sentence is compared, so what follows it may change freely. 7 sessions
    // over 5 machines give 1.4.
    EXPECT_PRED2(BeginsWith, all["texts"]["sessions-text"], "7 sessions from 5 machines (1.4 per machine)");
    EXPECT_PRED2(BeginsWith, all["texts"]["hardware-text"], "5 machines of the range");

    // One day.
    const json& oneDay = result["reads"][1];
    ASSERT_EQ(oneDay["state"], "ready") << oneDay["problem"];
    EXPECT_EQ(oneDay["filter"]["from"], d2);
    EXPECT_EQ(TableOf(oneDay, "players"), (Table{{d2, "2", "1", "1", "3"}}));
    // On d2 only a and c played, so shares are now taken of two: c alone was in chapter 1, both
    // were in chapter 2.
    EXPECT_EQ(TableOf(oneDay, "chapters"), (Table{{"1", "1", "50.0 %"}, {"2", "2", "100.0 %"}}));
    // A tie of one machine each, in natural order: 7 comes before 10, where plain text order would
    // turn them round.
    EXPECT_EQ(TableOf(oneDay, "windows"), (Table{{"Windows 7", "1", "50.0 %"}, {"Windows 10", "1", "50.0 %"}}));
    EXPECT_EQ(oneDay["texts"]["total-reports"], "3");

    // One version, four days.
    const json& version = result["reads"][2];
    ASSERT_EQ(version["state"], "ready") << version["problem"];
    EXPECT_EQ(version["filter"]["version"], "1.1");
    // The range sets the number of rows, not the version: d3 and today are listed although no
    // report of 1.1 fell on them.
    EXPECT_EQ(TableOf(version, "players").size(), 4u);
    EXPECT_EQ(DayRow(TableOf(version, "players"), d1), (std::vector<std::string>{d1, "2", "1", "1", "2"}));
    // Only c and d sent version 1.1. Both were in chapter 1, and c alone went on to chapters 2 and
    // 3.
    EXPECT_EQ(TableOf(version, "chapters"), (Table{{"1", "2", "100.0 %"}, {"2", "1", "50.0 %"}, {"3", "1", "50.0 %"}}));
    // The 32-bit machine is c, the only one whose osBits was changed; d counts with the default.
    EXPECT_EQ(TableOf(version, "bits"), (Table{{"32-bit", "1", "50.0 %"}, {"64-bit", "1", "50.0 %"}}));
}

// As a link would pass Basic credentials: the page's requests must not carry them (fetch
// refuses such an address), and the browser sends the ones it signed in with.
TEST_P(DashboardInABrowser, OpenedWithTheTokenInItsAddress)
{
    TestServer server(database.Location(), {}, {"TALLYSERVER_DASHBOARD_TOKEN=" + kToken});
    using namespace std::chrono;
    const std::int64_t nowMs = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    // Dividing cuts the time of day off, so this is the start of yesterday. The reports can then
    // sit at fixed hours that have surely passed.
    const std::int64_t yesterday = (nowMs / kDayMsInTests - 1) * kDayMsInTests;
    // One machine, two sessions: a pause of 55 minutes before the report of version 1.1.
    const std::string machine = "e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5";
    StoredReport later = Stored(yesterday + 9 * kHourMs, machine);
    later.gameVersion = "1.1";
    // The reports at 8:00 and 8:05 form one session and the one at 9:00 a second, which gives
    // three reports and two sessions from one machine.
    StoreDirectly(
        database,
        {Stored(yesterday + 8 * kHourMs, machine), Stored(yesterday + 8 * kHourMs + 5 * kMinuteMs, machine), later});

    // The plan has no "token" entry, so the credentials in the address are the only ones the
    // browser is given.
    const json result =
        Browse({{"url", "http://studio:" + kToken + "@127.0.0.1:" + std::to_string(server.DashboardPort()) + "/"},
                {"width", kWidth},
                {"steps", json::array({{{"read", true}}, {{"filter", {{"version", "1.1"}}}}, {{"read", true}}})}});
    ExpectAShownPage(result);
    ASSERT_EQ(result["reads"].size(), 2u);

    const json& all = result["reads"][0]["texts"];
    EXPECT_EQ(all["total-machines"], "1");
    EXPECT_EQ(all["total-machines-caption"], "machine");
    EXPECT_EQ(all["total-reports"], "3");
    EXPECT_EQ(all["total-reports-caption"], "reports");
    EXPECT_EQ(all["total-sessions-caption"], "sessions");
    EXPECT_PRED2(BeginsWith, all["sessions-text"], "2 sessions from 1 machine (2.0 per machine)");
    EXPECT_PRED2(BeginsWith, all["hardware-text"], "1 machine of the range");

    // The filter leaves just the 9:00 report, so this read checks the singular captions, where the
    // first one had "reports" and "sessions".
    const json& one = result["reads"][1]["texts"];
    EXPECT_EQ(result["reads"][1]["filter"]["version"], "1.1");
    EXPECT_EQ(one["total-reports"], "1");
    EXPECT_EQ(one["total-reports-caption"], "report");
    EXPECT_EQ(one["total-sessions-caption"], "session");
    EXPECT_PRED2(BeginsWith, one["sessions-text"], "1 session from 1 machine (1.0 per machine)");
}

// Two games: the picker changes every figure, the exports' links too; and at a phone's
// width every card stays within the screen.
TEST_P(DashboardInABrowser, TheGamePickerChangesEveryFigureAndAPhoneShowsEveryCard)
{
    TestServer server(database.Location(), {"--games", "sequel"});
    const std::int64_t yesterday = (Today() - 1) * kDayMsInTests;
    const std::string hash = "f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6";
    // The same machine plays both games, an hour apart. Each game must count it by itself: it is
    // one of the sequel's two new machines, although the other game saw it earlier.
    StoredReport first = Stored(yesterday + 8 * kHourMs, hash, "1");
    StoredReport sequel = Stored(yesterday + 9 * kHourMs, hash, "4");
    sequel.game = "sequel";
    sequel.osName = "Windows 11";
    // The copy is taken after game and system are set, so it shares both, and chapter 4 too; only
    // the machine and the time differ.
    StoredReport sequel2 = sequel;
    sequel2.machineHash = "07070707070707070707070707070707";
    sequel2.receivedAtMs += kMinuteMs;
    StoreDirectly(database, {first, sequel, sequel2});
    AwaitRollups(server.DashboardPort());

    const json result = Browse({{"url", "http://127.0.0.1:" + std::to_string(server.DashboardPort()) + "/"},
                                {"width", kWidth},
                                {"steps",
                                 json::array({{{"read", true}},
                                              {{"filter", {{"game", "sequel"}}}},
                                              {{"read", true}},
                                              {{"width", 390}},
                                              {{"read", true}}})}});
    ExpectAShownPage(result);
    ASSERT_EQ(result["reads"].size(), 3u);
    const std::string day = DayText(Today() - 1);
    const json& plain = result["reads"][0];
    // An empty game in the filter stands for the one that Stored gives its reports by default; its
    // figures leave out both reports of the sequel.
    EXPECT_EQ(plain["filter"]["game"], "");
    EXPECT_EQ(plain["texts"]["total-machines"], "1");
    EXPECT_EQ(DayRow(TableOf(plain, "players"), day), (std::vector<std::string>{day, "1", "1", "0", "1"}));
    EXPECT_EQ(TableOf(plain, "chapters"), (Table{{"1", "1", "100.0 %"}}));
    EXPECT_EQ(TableOf(plain, "windows"), (Table{{"Windows 10", "1", "100.0 %"}}));

    // The second entry was read at 390 px. Narrowing the page must neither change a number nor
    // reset the picked game.
    for (const json& read : {result["reads"][1], result["reads"][2]}) {
        EXPECT_EQ(read["filter"]["game"], "sequel");
        EXPECT_EQ(read["texts"]["total-machines"], "2");
        EXPECT_EQ(read["texts"]["total-reports"], "2");
        EXPECT_EQ(DayRow(TableOf(read, "players"), day), (std::vector<std::string>{day, "2", "2", "0", "2"}));
        EXPECT_EQ(TableOf(read, "chapters"), (Table{{"4", "2", "100.0 %"}}));
        EXPECT_EQ(TableOf(read, "windows"), (Table{{"Windows 11", "2", "100.0 %"}}));
        for (const json& link : read["exports"])
            EXPECT_NE(link.get<std::string>().find("game=sequel"), std::string::npos);
        // One version: nothing to set against it.
        EXPECT_PRED2(BeginsWith, read["texts"]["compare-text"], "One version so far (1.0)");
    }
}

// The views after a release, with numbers known by construction: retention by day, the
// messages with "Tick" hidden and a search, two versions side by side, and the live view
// taking a report posted while the page stays open.
TEST_P(DashboardInABrowser, TheReleaseViewsShowTheirNumbersAndLiveUpdatesWithoutAReload)
{
    TestServer server(database.Location());
    const std::int64_t today = Today();
    // Every report is placed at the same hour of its day, so the number of days alone decides
    // where it falls. An empty message adds nothing to the messages table.
    auto at = [today](std::int64_t daysAgo, const std::string& machine, const std::string& version,
                      const std::string& chapter, const std::string& message = "") {
        StoredReport r = Stored((today - daysAgo) * kDayMsInTests + 10 * kHourMs, machine, chapter, message);
        r.gameVersion = version;
        return r;
    };
    const std::string r = "a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0";
    const std::string s = "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0";
    // Only s's report of 40 days ago lies outside the default thirty days. It still sets when s
    // and "Old error" were first seen, but is not counted in the range's figures.
    StoreDirectly(database,
                  {at(40, s, "1.0", "1", "Old error"), at(10, r, "1.0", "1"), at(9, r, "1.0", "2"),
                   at(10, s, "1.1", "1", "Old error"), at(2, s, "1.1", "1", "New error"), at(1, s, "1.1", "1", "Tick"),
                   at(1, s, "1.1", "1", "Tick"), at(1, s, "1.1", "1", "Tick")});
    AwaitRollups(server.DashboardPort());
    // s was first seen 40 days ago: the cohort of 10 days ago is r alone.
    const std::string cohort = DayText(today - 10);

    // Each await holds the next read back until the page shows the new result. "1 text " ends in a
    // space so that it cannot match a plural. The search for "NEW" must find "New error", so case
    // does not matter. The mark is set just before the report is posted to the collecting port,
    // and it is still there later only if the page was not loaded again.
    const json result =
        Browse({{"url", "http://127.0.0.1:" + std::to_string(server.DashboardPort()) + "/"},
                {"width", kWidth},
                {"steps",
                 json::array({{{"select", {{"#cohort", "day"}}}},
                              {{"await", {{"text", "messages-text"}, {"startsWith", "3 texts"}}}},
                              {{"read", true}},
                              {{"click", "#hide-ticks"}},
                              {{"await", {{"text", "messages-text"}, {"startsWith", "2 texts"}}}},
                              {{"fill", {{"#message-query", "NEW"}}}},
                              {{"click", "#message-search button"}},
                              {{"await", {{"text", "messages-text"}, {"startsWith", "1 text "}}}},
                              {{"read", true}},
                              {{"mark", true}},
                              {{"post",
                                {{"url", "http://127.0.0.1:" + std::to_string(server.Port()) + "/collect"},
                                 {"body", GermanBody("live")}}}},
                              {{"await", {{"text", "live-text"}, {"startsWith", "1 report from 1 machine"}}}},
                              {{"read", true}},
                              {{"width", 390}},
                              {{"read", true}}})}});
    ExpectAShownPage(result);
    ASSERT_EQ(result["reads"].size(), 4u);

    const json& first = result["reads"][0];
    // Without this flag the loop would pass silently when the cohort's row is missing altogether.
    bool found = false;
    for (const auto& row : TableOf(first, "retention")) {
        if (row.at(0) != cohort) continue;
        found = true;
        // The cohort is one machine, r, which came back the next day, hence 100.0 %, and not after
        // that, hence 0.0 %. Ten days are too few for the last column, so it reads "not yet" and
        // not zero.
        EXPECT_EQ(row, (std::vector<std::string>{cohort, "1", "100.0 %", "0.0 %", "not yet"}));
    }
    EXPECT_TRUE(found) << first["tables"]["retention"];
    const std::string d40 = DayText(today - 40);
    // The cells are text, reports, machines, first day and last day. "Old error" counts one
    // report, because the older one is out of range, but its first day still reaches back 40 days,
    // so it is not marked as new.
    EXPECT_EQ(TableOf(first, "messages"),
              (Table{{"new Tick", "3", "1", DayText(today - 1), DayText(today - 1)},
                     {"Old error", "1", "1", d40, DayText(today - 10)},
                     {"new New error", "1", "1", DayText(today - 2), DayText(today - 2)}}));
    // For each chapter come the machines of 1.0 and the share lost since the chapter before, then
    // the same for 1.1. Only r counts for 1.0, and it reached chapter 2: 0.0 % lost. Only s counts
    // for 1.1, and it stayed in chapter 1: 100.0 % lost. The first chapter has nothing before it,
    // hence the dashes.
    EXPECT_EQ(TableOf(first, "compare"), (Table{{"1", "1", "–", "1", "–"}, {"2", "1", "0.0 %", "0", "100.0 %"}}));

    EXPECT_EQ(TableOf(result["reads"][1], "messages"),
              (Table{{"new New error", "1", "1", DayText(today - 2), DayText(today - 2)}}));

    const json& live = result["reads"][2];
    EXPECT_TRUE(live["marked"].get<bool>()) << "the page was loaded again";
    EXPECT_EQ(TableOf(live, "live").size(), 1u);
    // The stored reports are at least a day old and so do not count here; the one machine is that
    // of the posted report.
    EXPECT_EQ(TableOf(live, "live").at(0).at(1), "1");
    EXPECT_TRUE(result["reads"][3]["marked"].get<bool>());
}

// The right token with one character added must be refused, so a matching beginning is not enough.
// ExpectAShownPage is not used, since it demands a status of 200.
TEST_P(DashboardInABrowser, AWrongTokenGetsNoPage)
{
    TestServer server(database.Location(), {}, {"TALLYSERVER_DASHBOARD_TOKEN=" + kToken});
    const json result = Browse({{"url", "http://127.0.0.1:" + std::to_string(server.DashboardPort()) + "/"},
                                {"token", kToken + "x"},
                                {"steps", json::array()}});
    EXPECT_EQ(result["status"], 401);
}

// Covers the TEST_P cases of the fixture above. The tests below are plain TESTs that create their
// own SQLite database.
ON_EACH_DATABASE(DashboardInABrowser);

// Releases and notes on the players' chart: the first day of each version with no one
// doing anything, a note added from the page, both drawn and listed at a desktop's and a
// phone's width, and exported.
TEST(MarkersInABrowser, VersionsAndNotesOnTheChart)
{
    TestDatabase database(DatabaseKind::Sqlite);
    TestServer server(database.Location(), {}, {"TALLYSERVER_DASHBOARD_TOKEN=" + kToken});
    // ParseDay returns an optional; it is dereferenced unchecked because the literal is a valid
    // day. Fixed dates let the expected rows and the CSV be written out in full.
    const std::int64_t day0 = *ParseDay("2024-03-10") * kDayMsInTests;
    // Version 1.0 first appears on 2024-03-10 and 1.1 on 2024-03-13. The second report of 1.0, on
    // 2024-03-14, must not add a marker, and 0.9 falls on 2024-02-19.
    StoredReport older = Stored(day0 + kHourMs, "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1");
    StoredReport newer = Stored(day0 + 3 * kDayMsInTests + kHourMs, "b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2");
    newer.gameVersion = "1.1";
    StoredReport again = Stored(day0 + 4 * kDayMsInTests, "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1");
    StoredReport before = Stored(day0 - 20 * kDayMsInTests, "c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3");
    before.gameVersion = "0.9";
    StoreDirectly(database, {older, newer, again, before});
    const std::string auth = "Authorization: Bearer " + kToken + "\r\n";
    AwaitRollups(server.DashboardPort(), auth);

    const std::string url =
        "http://127.0.0.1:" + std::to_string(server.DashboardPort()) + "/?from=2024-03-08&to=2024-03-16";
    // The row counts are awaited because the table fills after the page has loaded, and again
    // after the note is sent; reading at once could miss the note. The last read repeats the check
    // at a phone's width.
    const json result = Browse({{"url", url},
                                {"token", kToken},
                                {"width", 1440},
                                {"steps",
                                 {{{"awaitRows", {{"table", "markers"}, {"count", 2}}}},
                                  {{"read", true}},
                                  {{"fill", {{"#note-day", "2024-03-15"}, {"#note-text", "hotfix 1.1.1"}}}},
                                  {{"click", "#note-form button"}},
                                  {{"awaitRows", {{"table", "markers"}, {"count", 3}}}},
                                  {{"read", true}},
                                  {{"width", 390}},
                                  {{"read", true}}}}});
    ExpectAShownPage(result);
    ASSERT_EQ(result["reads"].size(), 3u);
    // 0.9 came before the range: not marked in it.
    EXPECT_EQ(TableOf(result["reads"][0], "markers"),
              Table({{"2024-03-10", "release version 1.0", ""}, {"2024-03-13", "release version 1.1", ""}}));
    // This counts the markers drawn in the chart, apart from the rows of the table, so a marker
    // that is listed but not drawn is noticed.
    EXPECT_EQ(result["reads"][0]["markers"]["players-chart"], 2);
    // Only the note can be removed on the page; releases come from the reports, and their last
    // cell stays empty.
    const Table withNote = {{"2024-03-10", "release version 1.0", ""},
                            {"2024-03-13", "release version 1.1", ""},
                            {"2024-03-15", "note hotfix 1.1.1", "Remove"}};
    for (const std::size_t read : {1u, 2u}) {
        EXPECT_EQ(TableOf(result["reads"][read], "markers"), withNote) << read;
        EXPECT_EQ(result["reads"][read]["markers"]["players-chart"], 3) << read;
    }
    EXPECT_EQ(database.Value("SELECT text FROM notes"), "hotfix 1.1.1");
    // The export takes its range from its own address and not from the open page. 0.9 lies before
    // this range as well, so it is absent here too.
    const HttpAnswer csv = Request(server.DashboardPort(), "GET", "/export-markers.csv?from=2024-03-01&to=2024-03-31",
                                   "", "Authorization: Bearer " + kToken + "\r\n");
    EXPECT_EQ(csv.body,
              "day,kind,text\r\n2024-03-10,version,1.0\r\n2024-03-13,version,1.1\r\n"
              "2024-03-15,note,hotfix 1.1.1\r\n");
}

// The sign-in page first asks who is signed in, which is answered 401, as a wrong password
// is (Chromium logs each as an error); the page's requests still running when it leaves
// for another are cut short.
// Anything else is a fault.
void ExpectOnlyTheSignInPagesQuestion(const json& result)
{
    for (const json& problem : result["problems"]) {
        const std::string text = problem;
        // Both ends must match: an answer of 401 is accepted only for these two addresses, so a
        // refused data request still fails the test.
        const bool refused =
            text.starts_with("answer 401: ") && (text.ends_with("/api/me") || text.ends_with("/api/signin"));
        EXPECT_TRUE(refused || text.ends_with("net::ERR_ABORTED")) << text;
    }
    for (const json& line : result["console"]) {
        EXPECT_EQ(line, "error: Failed to load resource: the server responded with a status of 401 (Unauthorized)");
    }
}

// A person signs in on the sign-in page, sees the figures, and signs out; the session's
// cookie is no script's to read. On SQLite (the sign-in's SQL runs on both in server_team_tests).
TEST(DashboardSignIn, AnAnalystSignsInSeesTheFiguresAndSignsOut)
{
    // No dashboard token is set, so signing in with an account is the way to the figures.
    const TestDatabase database(DatabaseKind::Sqlite);
    TestServer server(database.Location(), {"--password-cost", "minimum"});
    const std::int64_t today = Today();
    StoreDirectly(database,
                  {Stored((today - 1) * kDayMsInTests + kHourMs, "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1"),
                   Stored((today - 1) * kDayMsInTests + 2 * kHourMs, "b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2")});
    // This call carries no credentials, so it comes before the account is added: once a person
    // exists, opening the page leads to the sign-in.
    AwaitRollups(server.DashboardPort());
    const TempDir dir;
    // The account is made by a second process on the same database while the server runs. The
    // password goes in through standard input, and the exit is awaited so that the account exists
    // before the browser tries it.
    ChildProcess add({ServerBinary(), "user", "add", "lea", "--role", "analyst", "--database", database.Location(),
                      "--password-cost", "minimum"},
                     {}, dir / "user.out", true);
    add.WriteInput("lea's long password\n");
    add.CloseInput();
    ASSERT_EQ(add.Wait(60s), 0) << ReadFile(dir / "user.out");

    // The name is typed as "Lea" though the account is "lea", and must be accepted. The refusal is
    // awaited before the second attempt, so its text cannot come from a later answer, and that
    // attempt refills only the password. Opening "/" again after signing out shows that the
    // session is really over.
    const json plan = {
        {"url", "http://127.0.0.1:" + std::to_string(server.DashboardPort()) + "/"},
        {"width", kWidth},
        {"steps",
         json::array({{{"read", true}},
                      {{"fill", {{"#signin-name", "Lea"}, {"#signin-password", "a wrong password"}}}},
                      {{"click", "#signin-submit"}},
                      {{"await", {{"text", "signin-problem"}, {"startsWith", "That name and password"}}}},
                      {{"fill", {{"#signin-password", "lea's long password"}}}},
                      {{"click", "#signin-submit"}},
                      {{"path", "/"}},
                      {{"await", {{"text", "whoami-text"}, {"startsWith", "Signed in as lea"}}}},
                      {{"read", true}},
                      {{"click", "#signout"}},
                      {{"path", "/signin"}},
                      {{"goto", "/"}},
                      {{"read", true}}})},
    };
    const json result = Browse(plan);
    ASSERT_EQ(result["reads"].size(), 3u) << result;
    // Opened without a session: the sign-in page, whose first question (who am I?) is answered 401.
    EXPECT_EQ(result["reads"][0]["path"], "/signin");
    // ExpectAShownPage would fail here, as it allows no console line at all and the sign-in page
    // causes some.
    ExpectOnlyTheSignInPagesQuestion(result);
    const json& signedIn = result["reads"][1];
    EXPECT_EQ(signedIn["path"], "/");
    EXPECT_EQ(signedIn["state"], "ready") << signedIn["problem"];
    EXPECT_EQ(signedIn["texts"]["whoami-text"], "Signed in as lea (analyst)");
    // Two machines with one report each, both on their first day.
    EXPECT_EQ(DayRow(TableOf(signedIn, "players"), DayText(today - 1)),
              (std::vector<std::string>{DayText(today - 1), "2", "2", "0", "2"}));
    EXPECT_EQ(signedIn["exports"].size(), 2u);
    EXPECT_EQ(signedIn["cookies"], "") << "the session cookie is HttpOnly";
    EXPECT_FALSE(signedIn["tables"].contains("people")) << "the team's panel is for admins";
    EXPECT_EQ(signedIn["cut"], json::array());
    // Signed out, the page is the sign-in page again.
    EXPECT_EQ(result["reads"][2]["path"], "/signin");
    // Signing out must remove the session's row from the database, not just the browser's cookie.
    EXPECT_EQ(database.Value("SELECT count(*) FROM dashboard_sessions"), "0");
}

// An admin on the page: adds a person, makes a read-only link, and finds a player's
// machine, whose confirmation names what would go.
TEST(DashboardSignIn, AnAdminManagesTheTeamOnThePage)
{
    const TestDatabase database(DatabaseKind::Sqlite);
    TestServer server(database.Location(), {"--password-cost", "minimum"});
    // Two reports of one machine on the same day, of which only the first carries the text
    // searched for. The search must lead from that text to the machine and so to both reports.
    StoredReport asked = Stored((Today() - 2) * kDayMsInTests, std::string(64, 'c'), "1", "privacy request 7K3F-Q9");
    StoreDirectly(database, {asked, Stored((Today() - 2) * kDayMsInTests + kHourMs, std::string(64, 'c'))});
    AwaitRollups(server.DashboardPort());
    const TempDir dir;
    ChildProcess add({ServerBinary(), "user", "add", "max", "--role", "admin", "--database", database.Location(),
                      "--password-cost", "minimum"},
                     {}, dir / "user.out", true);
    add.WriteInput("max's long password\n");
    add.CloseInput();
    ASSERT_EQ(add.Wait(60s), 0) << ReadFile(dir / "user.out");

    // Each change is awaited in its table before the next form is filled, so that the single read
    // at the end sees the person, the link and the found machine together.
    const json plan = {
        {"url", "http://127.0.0.1:" + std::to_string(server.DashboardPort()) + "/signin"},
        {"width", kWidth},
        {"steps",
         json::array({{{"fill", {{"#signin-name", "max"}, {"#signin-password", "max's long password"}}}},
                      {{"click", "#signin-submit"}},
                      {{"path", "/"}},
                      {{"await", {{"selector", "table[data-table=people] td"}, {"says", "max"}}}},
                      {{"fill", {{"#person-name", "Nia"}, {"#person-password", "nia's long password"}}}},
                      {{"select", {{"#person-role", "analyst"}}}},
                      {{"click", "#person-add button"}},
                      {{"await", {{"selector", "table[data-table=people] td"}, {"says", "nia"}}}},
                      {{"fill", {{"#link-name", "publisher"}, {"#link-from", DayText(Today() - 7)}}}},
                      {{"click", "#link-make button"}},
                      {{"await", {{"selector", "table[data-table=links] td"}, {"says", "publisher"}}}},
                      {{"fill", {{"#machine-value", "privacy request 7K3F-Q9"}}}},
                      {{"click", "#machine-find button"}},
                      {{"await", {{"text", "machine-found"}, {"startsWith", "Machine"}}}},
                      {{"read", true}}})},
    };
    const json result = Browse(plan);
    ASSERT_EQ(result["reads"].size(), 1u) << result;
    const json& read = result["reads"][0];
    ExpectOnlyTheSignInPagesQuestion(result);
    EXPECT_EQ(TableOf(read, "people").size(), 2u);
    // Typed as "Nia" but listed in lower case, and stored so as well, as the query for 'nia' below
    // relies on.
    EXPECT_EQ(TableOf(read, "people")[1][0], "nia");
    EXPECT_EQ(database.Value("SELECT role FROM dashboard_people WHERE name = 'nia'"), "analyst");
    EXPECT_EQ(TableOf(read, "links")[0][2], DayText(Today() - 7) + " to today");
    // The machine's hash has 64 characters; the text has to show at least the first 16.
    EXPECT_PRED2(BeginsWith, read["texts"]["machine-found"], "Machine " + std::string(16, 'c'));
    // Both reports fall on one day, so the text says 2 reports but 1 day, with the plural as the
    // page writes it.
    EXPECT_NE(read["texts"]["machine-found"].get<std::string>().find(": 2 reports on 1 days"), std::string::npos)
        << read["texts"]["machine-found"];
    EXPECT_EQ(read["cut"], json::array());
    // Nothing was forgotten: that takes a confirmation.
    EXPECT_EQ(database.Value("SELECT count(*) FROM reports"), "2");
}

}  // namespace
