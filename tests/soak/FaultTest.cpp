// Servers that fail in every way a real one can: the plug-in neither crashes nor leaks,
// its threads end within the network time limits, and the next report goes out as usual.
#include "FlatJson.h"
#include "GaugeExpect.h"
#include "LoopbackPeer.h"
#include "PluginUnderTest.h"
#include "ProcessGauge.h"
#include "SoakScale.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

using namespace std::chrono_literals;

namespace {

// The whole-exchange limit of the library a run loads: the shipped one, or the test
// build with short limits compiled in (TALLY_SHORT_TOTAL_MS comes from the build).
std::chrono::milliseconds TotalLimit(const char* pluginVariable)
{
    return std::string(pluginVariable) == "TALLY_PLUGIN" ? 60'000ms : std::chrono::milliseconds(TALLY_SHORT_TOTAL_MS);
}

enum class Fault { Answering, Refused, Unresolvable };

struct FaultCase {
    const char* name;
    Fault fault;
    Answer answer;  // for Fault::Answering
    const char* plugin;  // the variable that names the library to load
};

const FaultCase kFaults[] = {
    {"closes at once", Fault::Answering, Answer::CloseAtOnce, "TALLY_PLUGIN"},
    {"answers 404", Fault::Answering, Answer::NotFound, "TALLY_PLUGIN"},
    {"answers 204", Fault::Answering, Answer::NoContent, "TALLY_PLUGIN"},
    {"refuses", Fault::Refused, Answer::Ok, "TALLY_PLUGIN"},
    {"does not resolve", Fault::Unresolvable, Answer::Ok, "TALLY_PLUGIN"},
    // Ends only by the limit on the whole exchange: the short test build keeps it quick.
    {"streams an endless body", Fault::Answering, Answer::EndlessBody, "TALLY_PLUGIN_SHORT"},
    {"never answers", Fault::Answering, Answer::Never, "TALLY_PLUGIN_SHORT"},
};

std::optional<std::string> MessageOf(const std::string& body)
{
    const auto members = ParseFlatObject(body);
    return members ? Member(*members, "message") : std::nullopt;
}

TEST(FaultRuns, NoCrashNoLeakAndTheNextReportGoesOut)
{
    const int sendsPerFault = Scaled(10, 100);
    for (const FaultCase& c : kFaults) {
        SCOPED_TRACE(c.name);
        LoopbackPeer good(Answer::Ok, 2);
        std::unique_ptr<LoopbackPeer> failing;
        std::unique_ptr<RefusingPort> refusing;
        std::string failingUrl;
        switch (c.fault) {
        case Fault::Answering:
            failing = std::make_unique<LoopbackPeer>(c.answer, 16);
            failingUrl = failing->Url();
            break;
        case Fault::Refused:
            refusing = std::make_unique<RefusingPort>();
            failingUrl = refusing->Url();
            break;
        case Fault::Unresolvable:
            // A label longer than 63 bytes fails in the resolver itself, without any DNS.
            failingUrl = "http://" + std::string(64, 'a') + ".invalid/stats";
            break;
        }

        PluginUnderTest plugin(c.plugin);
        void* object = plugin.Create(good.Url(), "2", "es", "1.0");
        ASSERT_NE(object, nullptr);
        const std::size_t threadsIdle = LiveThreads();
        ASSERT_TRUE(plugin.Call(object, "Send", {Text("before")}));
        ASSERT_TRUE(good.WaitForBodies(1, 20s));
        ASSERT_TRUE(WaitForThreads(threadsIdle, 10s));
        const ProcessGauge before = ProcessGauge::Now();

        ASSERT_TRUE(plugin.SetServerUrl(object, failingUrl));
        for (int i = 0; i < sendsPerFault; ++i) {
            EXPECT_TRUE(plugin.Call(object, "Send", {Text("fault " + std::to_string(i))}));
        }
        if (failing) {
            EXPECT_TRUE(failing->WaitForAccepted(static_cast<std::size_t>(sendsPerFault), 20s))
                << failing->Accepted() << " connections";
        }
        // Every worker ends within the limit on one exchange (they run side by side).
        EXPECT_TRUE(WaitForThreads(threadsIdle, TotalLimit(c.plugin) + 10s))
            << LiveThreads() << " threads, " << threadsIdle << " before";
        if (failing) {
            failing->LetGo();
        }
        const ProcessGauge after = ProcessGauge::Now();
        ExpectNothingLeft(before, after, c.name);

        ASSERT_TRUE(plugin.SetServerUrl(object, good.Url()));
        ASSERT_TRUE(plugin.Call(object, "Send", {Text("after")}));
        ASSERT_TRUE(good.WaitForBodies(2, 20s)) << "the report after the faults did not arrive";
        EXPECT_EQ(MessageOf(good.Bodies()[1]), "after");
        plugin.Destroy(object);
        EXPECT_TRUE(WaitForThreads(threadsIdle, 10s));
    }
}

// With SetRepeat(1) against a server that never answers, a new report starts every
// second and each one hangs until a time limit ends it: the threads alive at once stay
// within what the limits allow, however long the repeat runs.
TEST(SilentServer, RepeatThreadsStayBoundedAndEndCleanly)
{
    const char* pluginVariable = LongSoak() ? "TALLY_PLUGIN" : "TALLY_PLUGIN_SHORT";
    const std::chrono::milliseconds total = TotalLimit(pluginVariable);
    const auto run = std::chrono::seconds(Scaled(10, 150));
    LoopbackPeer silent(Answer::Never, 2);
    const ProcessGauge before = ProcessGauge::Now();
    std::size_t peak = 0;
    std::size_t threadsIdle = 0;
    {
        PluginUnderTest plugin(pluginVariable);
        void* object = plugin.Create(silent.Url(), "1", "en", "1.0");
        ASSERT_NE(object, nullptr);
        threadsIdle = LiveThreads();
        ASSERT_TRUE(plugin.Call(object, "SetRepeat", {std::int32_t{1}}));
        const auto until = std::chrono::steady_clock::now() + run;
        while (std::chrono::steady_clock::now() < until) {
            peak = std::max(peak, LiveThreads());
            Sleep(100);
        }
        // A tick a second went out all along: the bound below is no idle repeat's.
        EXPECT_GE(silent.Accepted(), static_cast<std::size_t>(run.count() - 2));

        ASSERT_TRUE(plugin.Call(object, "ClearRepeat", {}));
        plugin.Destroy(object);
        plugin.Unload();
        // The last hanging report lets go of the library within one exchange's limit
        // after the repeat thread's last sleep.
        EXPECT_TRUE(WaitUntil([&] { return !plugin.Mapped(); }, total + 1s + 10s)) << "the library is still mapped";
    }
    // The repeat thread, one report started per second for as long as the limit keeps
    // each alive, and one just starting.
    const auto perSecond = static_cast<std::size_t>((total.count() + 999) / 1000);
    EXPECT_LE(peak, threadsIdle + 1 + perSecond + 1)
        << "peak " << peak << " threads, " << threadsIdle << " idle, limit " << total.count() << " ms";
    EXPECT_TRUE(WaitForThreads(before.threads, 10s)) << LiveThreads() << " threads, " << before.threads << " before";
    silent.LetGo();
    ExpectNothingLeft(before, ProcessGauge::Now(), "silent server");
    std::printf("peak %zu threads (%zu idle), %zu connections held\n", peak, threadsIdle, silent.Accepted());
}

}  // namespace
