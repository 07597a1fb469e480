// The send and repeat workers through scripthost against a loopback statistics server:
// the "Tick" rhythm, and objects destroyed or the plug-in unloaded while reports are out.
#include "Reports.h"
#include "ScriptHost.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

std::vector<std::chrono::steady_clock::time_point> TickTimes(const ReportServer& server)
{
    std::vector<std::chrono::steady_clock::time_point> times;
    for (const ReceivedReport& report : server.Reports()) {
        const auto members = ParseFlatObject(report.body);
        if (members && Member(*members, "message") == "Tick") {
            times.push_back(report.at);
        }
    }
    return times;
}

// SetRepeat(1) twice, ClearRepeat 2.5 s later: Ticks at 0, 1 and 2 s from one thread;
// the sleep running at the ClearRepeat ends at 3 s without another.
TEST(Repeat, TickAtOnceThenEverySecondUntilCleared)
{
    ReportServer server;
    ScriptHost host;
    host.Run("new s \"" + server.Url()
             + "\" \"r\" \"\" \"\"\n"
               "call s SetRepeat 1\n"
               "call s SetRepeat 1\n"
               "sleep 2500\n"
               "call s ClearRepeat\n"
               "sleep 1200\n");
    ASSERT_TRUE(server.WaitForReports(3, 10s));
    const ScriptResult result = host.Finish();
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(result.out, "s = object\ntrue stack=0\ntrue stack=0\ntrue stack=0\n");
    EXPECT_EQ(result.err, "");

    const auto ticks = TickTimes(server);
    ASSERT_EQ(ticks.size(), 3u) << "one repeat thread, stopped by ClearRepeat";
    EXPECT_EQ(server.Reports().size(), 3u);
    // Arrival times: each Tick's sleep plus the time its report takes to gather, which is
    // longest for the first report of a process.
    const auto gap = [&](std::size_t from, std::size_t to) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(ticks[to] - ticks[from]);
    };
    EXPECT_LT(gap(0, 1), 1600ms);
    EXPECT_GT(gap(1, 2), 700ms);
    EXPECT_LT(gap(1, 2), 1600ms);
    EXPECT_GT(gap(0, 2), 1300ms);
}

TEST(Repeat, ZeroAndNegativeIntervalsStartNothing)
{
    ReportServer server;
    ScriptHost host;
    host.Run("new s \"" + server.Url()
             + "\" \"z\" \"\" \"\"\n"
               "call s SetRepeat 0\n"
               "call s SetRepeat -5\n"
               "sleep 800\n"
               "call s Send \"marker\"\n");
    ASSERT_TRUE(server.WaitForReports(1, 10s));
    Sleep(300);
    ASSERT_EQ(server.Reports().size(), 1u);
    EXPECT_TRUE(TickTimes(server).empty());

    // A negative interval is stored as given and counts as idle: a positive one starts.
    host.Run("call s SetRepeat 30\n");
    ASSERT_TRUE(server.WaitForReports(2, 10s));
    const ScriptResult result = host.Finish();
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(TickTimes(server).size(), 1u);
}

// The engine may destroy an object while its reports are still out.
TEST(Faults, DestroyWhileSendsAreInFlightToASlowServer)
{
    ReportServer server(1500ms);
    ScriptHost host;
    host.Run("new s \"" + server.Url()
             + "\" \"slow\" \"es\" \"1.0\"\n"
               "call s Send \"one\"\n"
               "call s Send \"two\"\n"
               "call s SetRepeat 1\n"
               "delete s\n"
               "new t \""
             + server.Url() + "\" \"after\" \"\" \"\"\n");
    ASSERT_TRUE(server.WaitForReports(3, 10s));
    // Until the clients have had their answers, and a repeat sleep more.
    ASSERT_TRUE(server.WaitForClosedExchanges(3, 10s));
    Sleep(1200);
    const ScriptResult result = host.Finish();
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(result.out, "s = object\ntrue stack=0\ntrue stack=0\ntrue stack=0\ndeleted\nt = object\n");
    EXPECT_EQ(result.err, "");

    const std::vector<Members> reports = ParsedReports(server);
    ASSERT_EQ(reports.size(), 3u) << "one Tick; destruction ended the repeat";
    for (const char* message : {"one", "two", "Tick"}) {
        const auto found = ReportsWith(reports, "message", message);
        ASSERT_EQ(found.size(), 1u) << message;
        EXPECT_EQ(Member(found[0], "capitulo"), "slow");
        EXPECT_EQ(Member(found[0], "idioma"), "es");
        EXPECT_EQ(Member(found[0], "version"), "1.0");
    }
}

TEST(Faults, UnloadAfterDestroyWithASendInFlight)
{
    ReportServer server(1000ms);
    ScriptHost host;
    host.Run("new s \"" + server.Url()
             + "\" \"unload\" \"\" \"\"\n"
               "call s Send \"in flight\"\n"
               "delete s\n"
               "unload\n");
    ASSERT_TRUE(server.WaitForReports(1, 10s));
    // The worker reads its answer, lets go of the library and ends, all after the unload.
    ASSERT_TRUE(server.WaitForClosedExchanges(1, 10s));
    Sleep(500);
    const ScriptResult result = host.Finish();
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(result.out, "s = object\ntrue stack=0\ndeleted\nunloaded\n");
    EXPECT_EQ(result.err, "");
    const std::vector<Members> reports = ParsedReports(server);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(Member(reports[0], "message"), "in flight");
}

}  // namespace
