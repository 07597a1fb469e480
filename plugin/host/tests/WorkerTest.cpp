// The send and repeat workers through scripthost against a loopback statistics server:
// the "Tick" rhythm, and objects destroyed or the plug-in unloaded while reports are out.
#include "PluginUnderTest.h"
#include "ProcessGauge.h"
#include "Reports.h"
#include "ScriptHost.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

std::vector<Clock::time_point> TickTimes(const ReportServer& server)
{
    std::vector<Clock::time_point> times;
    for (const ReceivedReport& report : server.Reports()) {
        const auto members = ParseFlatObject(report.body);
        if (members && Member(*members, "message") == "Tick") {
            times.push_back(report.at);
        }
    }
    return times;
}

// A report arrives after its worker has gathered the facts and posted them, which takes
// a moment more on a loaded machine: never before its Tick is due, and within this
// much after.
constexpr auto kArrivalSlack = 1500ms;

// Checks that the Ticks arrived one in each window [start + due, start + due + slack],
// where start was taken just before the script's first repeat line was written: the
// sleeps are never cut short, so a Tick can't be early, and the slack is far below the
// gaps between the windows.
void ExpectTicksAt(const ReportServer& server, Clock::time_point start,
                   std::initializer_list<std::chrono::milliseconds> due)
{
    const auto ticks = TickTimes(server);
    ASSERT_EQ(ticks.size(), due.size()) << "Ticks from more or fewer repeat threads than one";
    std::size_t i = 0;
    for (const std::chrono::milliseconds at : due) {
        const auto arrived = std::chrono::duration_cast<std::chrono::milliseconds>(ticks[i] - start);
        std::printf("Tick %zu due at %lld ms, arrived at %lld ms\n", i, static_cast<long long>(at.count()),
                    static_cast<long long>(arrived.count()));
        EXPECT_GE(arrived, at - 50ms) << "Tick " << i << " came before its sleep was over";
        EXPECT_LE(arrived, at + kArrivalSlack) << "Tick " << i << " came late";
        ++i;
    }
}

// Starts a scripthost whose object posts to server, and waits for a first report, so that
// what the first report of a process loads (the locale, the probes) delays no Tick.
void Warm(ScriptHost& host, const ReportServer& server, const char* name)
{
    host.Run("new s \"" + server.Url() + "\" \"" + name
             + "\" \"\" \"\"\n"
               "call s Send \"warm\"\n");
    ASSERT_TRUE(server.WaitForReports(1, 20s));
}

// SetRepeat(3) twice, ClearRepeat a little after the third Tick: one thread, Ticks at 0,
// 3 and 6 s; the sleep running at the ClearRepeat ends at 9 s without another.
TEST(Repeat, TickAtOnceThenEveryIntervalUntilCleared)
{
    ReportServer server;
    ScriptHost host;
    Warm(host, server, "r");
    const auto start = Clock::now();
    host.Run("call s SetRepeat 3\n"
             "call s SetRepeat 3\n"
             "sleep 7000\n"
             "call s ClearRepeat\n");
    ASSERT_TRUE(server.WaitForReports(4, 20s));
    Sleep(static_cast<DWORD>((9s + kArrivalSlack - (Clock::now() - start)) / 1ms));
    const ScriptResult result = host.Finish();
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(result.out, "s = object\ntrue stack=0\ntrue stack=0\ntrue stack=0\ntrue stack=0\n");
    EXPECT_EQ(result.err, "");
    ExpectTicksAt(server, start, {0ms, 3000ms, 6000ms});
}

// A game that pauses its repeat and resumes it within one interval: the first thread
// wakes after the resume and must end, or every pause would add a thread and double the
// Ticks. Its own Tick came at once; the resumed repeat's at 2, 5 and 8 s; none at 3, 6, 9.
TEST(Repeat, PausedAndResumedWithinASleepRunsOneThread)
{
    ReportServer server;
    ScriptHost host;
    Warm(host, server, "p");
    const auto start = Clock::now();
    host.Run("call s SetRepeat 3\n"
             "sleep 1000\n"
             "call s ClearRepeat\n"
             "sleep 1000\n"
             "call s SetRepeat 3\n"
             "sleep 7500\n"
             "call s ClearRepeat\n");
    ASSERT_TRUE(server.WaitForReports(5, 20s));
    Sleep(static_cast<DWORD>((11s + kArrivalSlack - (Clock::now() - start)) / 1ms));
    const ScriptResult result = host.Finish();
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(result.err, "");
    ExpectTicksAt(server, start, {0ms, 2000ms, 5000ms, 8000ms});
}

// Three quick pauses and a resume, in the process: each SetRepeat from idle starts a
// repeat thread, but after the first sleep only the last one lives on, and after
// ClearRepeat and its sleep none. The object's URL has no "://", so that each Tick's send
// thread ends at once, before gathering anything, and only repeat threads stay alive.
TEST(Repeat, QuickPausesLeaveOneThread)
{
    PluginUnderTest plugin("TALLY_PLUGIN");
    void* object = plugin.Create("nowhere", "q", "", "");
    ASSERT_NE(object, nullptr);
    const std::size_t threadsIdle = LiveThreads();

    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(plugin.Call(object, "SetRepeat", {std::int32_t{2}}));
        ASSERT_TRUE(plugin.Call(object, "ClearRepeat", {}));
    }
    ASSERT_TRUE(plugin.Call(object, "SetRepeat", {std::int32_t{2}}));
    EXPECT_GE(plugin.Threads(), 1u);
    // The paused threads wake after 2 s and end; the last one sleeps on, one Tick each time.
    const bool oneLeft = WaitUntil([&] { return plugin.Threads() == 1; }, 10s);
    EXPECT_TRUE(oneLeft) << plugin.Threads() << " of the plug-in's threads alive after the first sleep";
    // A sleep later, the one repeat thread still runs (a Tick's send thread may be seen
    // for a moment beside it).
    Sleep(2500);
    EXPECT_TRUE(WaitUntil([&] { return plugin.Threads() == 1; }, 10s))
        << plugin.Threads() << " threads: the repeat did not go on, or a paused one did";
    ASSERT_TRUE(plugin.Call(object, "ClearRepeat", {}));
    EXPECT_TRUE(WaitUntil([&] { return plugin.Threads() == 0; }, 10s)) << "the repeat outlived ClearRepeat";
    EXPECT_TRUE(WaitForThreads(threadsIdle, 10s)) << LiveThreads() << " threads, " << threadsIdle << " before";
    plugin.Destroy(object);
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
