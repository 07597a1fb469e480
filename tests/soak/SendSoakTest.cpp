// Many reports through the real plug-in, every fourth over TLS: each arrives exactly once,
// and what the process holds returns to where it was.
#include "FlatJson.h"
#include "GaugeExpect.h"
#include "LoopbackPeer.h"
#include "Patience.h"
#include "PluginUnderTest.h"
#include "ProcessGauge.h"
#include "SoakScale.h"
#include "TlsFront.h"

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
// What a phase may leave behind, per send. A leak of one report per send leaves far more:
// the body alone is about 400 bytes of heap blocks in use (measured with one leaked
// copy of the body per send), and whatever goes per send in whole pages 4 KiB or more.
// The heap keeps pages committed after a busy moment (its high-water mark: more
// reports at once on a loaded machine), so private bytes get the wider bound.
constexpr std::size_t kMostHeapBytesPerSend = 32;
constexpr std::size_t kMostPrivateBytesPerSend = 1024;

TEST(SendSoak, EveryReportArrivesOnceAndNothingIsLeft)
{
    // Two equal phases after a warm-up. A leak grows the heap blocks in use with every
    // send; the pages that the heap keeps committed grow only with the most reports out
    // at once, which the warm-up sets above what the phases reach.
    const std::size_t perPhase = static_cast<std::size_t>(Scaled(1000, 10000));
    const std::size_t sends = 2 * perPhase;
    const std::size_t warmUp = std::max<std::size_t>(4 * kInFlight, perPhase / 10);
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
    const std::chrono::milliseconds mayTake = ReportMayTake("TALLY_PLUGIN");
    void* plain = plugin.Create(server.Url("soak"), "4", "en", "1.2");
    ASSERT_NE(plain, nullptr);
    // Every fourth report goes over TLS, through the front to the same server.
    ASSERT_TRUE(TlsFront::Available()) << "run through tools/with-tls-front";
    const TrustedTestRoot root;
    void* secure = plugin.Create(TlsFront::RelayUrl("good", server.Port(), "soak"), "4", "en", "1.2");
    ASSERT_NE(secure, nullptr);

    // Sends count reports from the first number on, keeping a bounded number out as a
    // script that sends now and then would: false when the server stalled. A worker holds
    // its report's memory until it ends, a moment after the server has the body, so the
    // workers alive are bounded too (looked at now and then: each look costs a walk over
    // the process's threads).
    std::size_t delivered = 0;
    std::size_t peakThreads = 0;
    std::size_t threadsIdle = 0;
    const auto run = [&](std::size_t first, std::size_t count, const char* message, std::size_t inFlight) {
        for (std::size_t i = first; i < first + count; ++i) {
            void* object = i % 4 == 3 ? secure : plain;
            const std::string text = message ? std::string(message) : "seq " + std::to_string(i);
            if (!plugin.Call(object, "Send", {Text(text)})) return false;
            ++delivered;
            bool moving = delivered <= inFlight || server.WaitForBodies(delivered - inFlight, mayTake);
            if (moving && i % 16 == 0) {
                peakThreads = std::max(peakThreads, LiveThreads() - std::min(LiveThreads(), threadsIdle));
                moving = WaitUntil([&] { return plugin.Threads() <= inFlight; }, mayTake);
            }
            if (!moving) {
                ADD_FAILURE() << "stalled after send " << i << " with " << plugin.Threads() << " workers alive";
                return false;
            }
        }
        return server.WaitForBodies(delivered, mayTake);
    };

    // The first reports load what stays for the process: Winsock, WinHTTP, the locale,
    // the probes, and the heap that many reports in flight need, with twice as many out
    // as later, so that the phases don't raise the heap's high-water mark.
    threadsIdle = LiveThreads();
    ASSERT_TRUE(run(0, warmUp, "warm-up", 2 * kInFlight));
    ASSERT_TRUE(WaitForThreads(threadsIdle, mayTake));
    const ProcessGauge before = ProcessGauge::Now();
    const auto started = std::chrono::steady_clock::now();

    peakThreads = 0;
    EXPECT_TRUE(run(0, perPhase, nullptr, kInFlight)) << server.BodyCount() << " bodies of " << delivered;
    EXPECT_TRUE(WaitForThreads(threadsIdle, mayTake)) << LiveThreads() << " threads, " << threadsIdle << " before";
    const ProcessGauge middle = ProcessGauge::Now();
    const std::size_t firstPeak = peakThreads;

    peakThreads = 0;
    EXPECT_TRUE(run(perPhase, perPhase, nullptr, kInFlight)) << server.BodyCount() << " bodies of " << delivered;
    EXPECT_TRUE(WaitForThreads(threadsIdle, mayTake)) << LiveThreads() << " threads, " << threadsIdle << " before";
    const ProcessGauge after = ProcessGauge::Now();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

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
    ExpectNoHandlesLeft(before, after, std::to_string(sends) + " sends");
    const auto grown = [](std::size_t from, std::size_t to) { return to > from ? to - from : 0; };
    EXPECT_LE(grown(before.heapInUse, after.heapInUse), sends * kMostHeapBytesPerSend)
        << "heap blocks in use grew by " << grown(before.heapInUse, after.heapInUse) / sends
        << " bytes per send: a leak";
    EXPECT_LE(grown(middle.privateBytes, after.privateBytes), perPhase * kMostPrivateBytesPerSend)
        << "private bytes grew by " << grown(middle.privateBytes, after.privateBytes) / perPhase
        << " per send in the second phase: a leak";
    std::printf("%zu sends in %lld ms; handles %zu -> %zu -> %zu; heap in use %zu -> %zu -> %zu; private bytes %zu -> "
                "%zu -> %zu; most threads at once above idle %zu, %zu (idle %zu)\n",
                sends, static_cast<long long>(took.count()), before.handles, middle.handles, after.handles,
                before.heapInUse, middle.heapInUse, after.heapInUse, before.privateBytes, middle.privateBytes,
                after.privateBytes, firstPeak, peakThreads, threadsIdle);

    plugin.Destroy(secure);
    plugin.Destroy(plain);
}

}  // namespace
