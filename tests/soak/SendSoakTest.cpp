// Many reports from one object through the real plug-in: each arrives exactly once, and
// what the process holds returns to where it was.
#include "FlatJson.h"
#include "GaugeExpect.h"
#include "LoopbackPeer.h"
#include "PluginUnderTest.h"
#include "ProcessGauge.h"
#include "SoakScale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kInFlight = 64;

TEST(SendSoak, EveryReportArrivesOnceAndNothingIsLeft)
{
    const std::size_t sends = static_cast<std::size_t>(Scaled(1000, 10000));
    // Paced like the run and a tenth as long, so that the heap has grown to what the run
    // needs before the start is measured: what grows after that grows with the sends.
    const std::size_t warmUp = std::max<std::size_t>(4 * kInFlight, sends / 10);
    // Counted as they arrive, so that the bodies themselves don't pile up in this process.
    auto seen = std::make_unique<std::atomic<int>[]>(sends);
    std::atomic<int> strangers{0};
    LoopbackPeer server(Answer::Ok, 8, [&](const std::string& body) {
        const auto members = ParseFlatObject(body);
        const auto message = members ? Member(*members, "message") : std::nullopt;
        if (message && message->rfind("seq ", 0) == 0) {
            const std::size_t n = std::strtoul(message->c_str() + 4, nullptr, 10);
            if (n < sends) {
                ++seen[n];
                return;
            }
        }
        if (!message || *message != "warm-up") {
            ++strangers;
        }
    });

    PluginUnderTest plugin("TALLY_PLUGIN");
    void* object = plugin.Create(server.Url("soak"), "4", "en", "1.2");
    ASSERT_NE(object, nullptr);
    // The first reports load what stays for the process: Winsock, the locale, probes,
    // and the heap that many reports in flight need.
    const std::size_t threadsIdle = LiveThreads();
    for (std::size_t i = 0; i < warmUp; ++i) {
        ASSERT_TRUE(plugin.Call(object, "Send", {Text("warm-up")}));
        if (i + 1 > kInFlight) {
            ASSERT_TRUE(server.WaitForBodies(i + 1 - kInFlight, 30s));
        }
    }
    ASSERT_TRUE(server.WaitForBodies(warmUp, 30s));
    ASSERT_TRUE(WaitForThreads(threadsIdle, 10s));
    const ProcessGauge before = ProcessGauge::Now();

    const auto started = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    for (std::size_t i = 0; i < sends; ++i, ++sent) {
        ASSERT_TRUE(plugin.Call(object, "Send", {Text("seq " + std::to_string(i))}));
        // A script sends now and then, not all at once: keep a bounded number out.
        if (i + 1 > kInFlight && !server.WaitForBodies(warmUp + i + 1 - kInFlight, 30s)) {
            ADD_FAILURE() << "stalled after send " << i << " with " << LiveThreads() << " threads alive, "
                          << threadsIdle << " idle";
            ++sent;
            break;
        }
    }
    EXPECT_TRUE(server.WaitForBodies(warmUp + sent, 60s)) << server.BodyCount() - warmUp << " of " << sent;
    EXPECT_TRUE(WaitForThreads(threadsIdle, 30s)) << LiveThreads() << " threads, " << threadsIdle << " before";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    const ProcessGauge after = ProcessGauge::Now();

    std::size_t missing = 0;
    std::size_t doubled = 0;
    std::string firstMissing;
    for (std::size_t i = 0; i < sends; ++i) {
        if (seen[i] == 0 && ++missing <= 10) {
            firstMissing += " " + std::to_string(i);
        }
        doubled += seen[i] > 1;
    }
    EXPECT_EQ(missing, 0u) << "missing:" << firstMissing;
    EXPECT_EQ(doubled, 0u);
    EXPECT_EQ(strangers, 0);
    ExpectNothingLeft(before, after, std::to_string(sends) + " sends");
    std::printf("%zu sends in %lld ms; handles %zu -> %zu, private bytes %zu -> %zu\n", sends,
                static_cast<long long>(took.count()), before.handles, after.handles, before.privateBytes,
                after.privateBytes);

    plugin.Destroy(object);
}

}  // namespace
