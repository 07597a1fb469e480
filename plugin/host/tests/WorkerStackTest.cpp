// How deep a worker's stack goes: a report's gathering (the first of a process does the
// most: the locale switch and every probe) and its post, plain and over TLS, and the name
// lookup, each run on a thread with the workers' own small reservation. The reservation
// must leave several times the deepest use.
#include "LoopbackPeer.h"
#include "NameLookup.h"
#include "StatisticsState.h"
#include "TlsFront.h"
#include "Workers.h"
#include "WorkerThread.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>

using namespace std::chrono_literals;

namespace {

constexpr unsigned char kPaint = 0xA5;

struct Measured {
    std::function<void()> work;
    std::size_t peak = 0;
};

// Paints the stack below this frame, runs the work, and finds the deepest byte it changed.
DWORD WINAPI Measure(LPVOID raw)
{
    auto& measured = *static_cast<Measured*>(raw);
    // A little below this frame, which stays untouched.
    auto* const top =
        reinterpret_cast<unsigned char*>(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) - 512);
    MEMORY_BASIC_INFORMATION region{};
    VirtualQuery(top, &region, sizeof region);
    // Stop short of the guard pages at the bottom of the reservation; paint downwards, so
    // that Windows commits the stack page by page as a growing stack would.
    auto* const bottom = static_cast<unsigned char*>(region.AllocationBase) + 4 * 4096;
    for (unsigned char* at = top; at >= bottom; --at) *at = kPaint;
    measured.work();
    unsigned char* deepest = bottom;
    while (deepest < top && *deepest == kPaint) ++deepest;
    measured.peak = static_cast<std::size_t>(top + 512 - deepest);
    return 0;
}

std::size_t PeakStackUse(std::function<void()> work)
{
    Measured measured{std::move(work)};
    const UniqueKernelHandle thread(
        CreateThread(nullptr, kWorkerStackReservation, Measure, &measured, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    EXPECT_TRUE(thread);
    if (!thread) return 0;
    EXPECT_EQ(WaitForSingleObject(thread.get(), 60'000), static_cast<DWORD>(WAIT_OBJECT_0));
    return measured.peak;
}

std::unique_ptr<ThreadParams> Report(const std::string& url, const char* message)
{
    auto params = std::make_unique<ThreadParams>();
    params->statistics = std::make_shared<StatisticsState>(url, "s", "en", "1.0");
    params->message = message;
    params->windowed = "1";
    return params;
}

}  // namespace

TEST(WorkerStack, TheReservationHoldsSeveralTimesTheDeepestUse)
{
    LoopbackPeer plain(Answer::Ok, 2);
    std::unique_ptr<TrustedTestRoot> root;
    std::unique_ptr<LoopbackPeer> behindTls;
    if (TlsFront::Available()) {
        root = std::make_unique<TrustedTestRoot>();
        behindTls = std::make_unique<LoopbackPeer>(Answer::Ok, 2);
    }
    struct Case {
        const char* name;
        std::function<void()> work;
    };
    std::vector<Case> cases = {
        {"first report, plain", [&] { PostReport(Report(plain.Url(), "first")); }},
        {"later report, plain", [&] { PostReport(Report(plain.Url(), "later")); }},
        {"name lookup",
         [] {
             in_addr address{};
             LookUpAddress("localhost", 5000, address);
         }},
    };
    if (behindTls) {
        const std::string url = TlsFront::RelayUrl("good", behindTls->Port(), "stats");
        cases.push_back({"first report over TLS", [url] { PostReport(Report(url, "tls")); }});
        cases.push_back({"later report over TLS", [url] { PostReport(Report(url, "tls again")); }});
    } else {
        ADD_FAILURE() << "run through tools/with-tls-front to measure the TLS path too";
    }
    std::size_t deepest = 0;
    for (const Case& c : cases) {
        const std::size_t peak = PeakStackUse(c.work);
        std::printf("%-24s %6zu bytes of stack\n", c.name, peak);
        EXPECT_GT(peak, 0u) << c.name;
        deepest = std::max(deepest, peak);
    }
    EXPECT_TRUE(plain.WaitForBodies(2, 10s));
    if (behindTls) {
        EXPECT_TRUE(behindTls->WaitForBodies(2, 10s)) << "the reports over TLS did not arrive";
    }
    std::printf("deepest %zu bytes; reserved %zu\n", deepest, kWorkerStackReservation);
    EXPECT_LE(deepest * 4, kWorkerStackReservation) << "the reservation leaves less than four times the deepest use";
}
