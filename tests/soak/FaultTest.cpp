// Servers that fail in every way a real one can: the plug-in neither crashes nor leaks,
// its threads end within the network time limits, and the next report goes out as usual.
#include "FlatJson.h"
#include "GaugeExpect.h"
#include "LoopbackPeer.h"
#include "Patience.h"
#include "PluginUnderTest.h"
#include "ProcessGauge.h"
#include "SoakScale.h"
#include "TlsFront.h"
#include "WorkerThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

enum class Fault { Answering, Refused, Unresolvable, Untrusted };
// How the report goes: plain HTTP, HTTPS straight to the failing server (which never
// completes a TLS handshake), or HTTPS through the TLS front (tools/with-tls-front) to it.
enum class Over { Http, Tls, TlsFront };

struct FaultCase {
    const char* name;
    Fault fault;
    Answer answer;  // for Fault::Answering
    const char* plugin;  // the variable that names the library to load
    Over over;
};

const FaultCase kFaults[] = {
    {"closes at once", Fault::Answering, Answer::CloseAtOnce, "TALLY_PLUGIN", Over::Http},
    {"answers 404", Fault::Answering, Answer::NotFound, "TALLY_PLUGIN", Over::Http},
    {"answers 204", Fault::Answering, Answer::NoContent, "TALLY_PLUGIN", Over::Http},
    {"refuses", Fault::Refused, Answer::Ok, "TALLY_PLUGIN", Over::Http},
    {"does not resolve", Fault::Unresolvable, Answer::Ok, "TALLY_PLUGIN", Over::Http},
    // Ends only by the limit on the whole exchange: the short test build keeps it quick.
    {"streams an endless body", Fault::Answering, Answer::EndlessBody, "TALLY_PLUGIN_SHORT", Over::Http},
    {"never answers", Fault::Answering, Answer::Never, "TALLY_PLUGIN_SHORT", Over::Http},
    {"https: refuses", Fault::Refused, Answer::Ok, "TALLY_PLUGIN", Over::Tls},
    {"https: does not resolve", Fault::Unresolvable, Answer::Ok, "TALLY_PLUGIN", Over::Tls},
    {"https: untrusted certificate", Fault::Untrusted, Answer::Ok, "TALLY_PLUGIN", Over::TlsFront},
    {"https: streams an endless body", Fault::Answering, Answer::EndlessBody, "TALLY_PLUGIN_SHORT", Over::TlsFront},
    {"https: never answers the handshake", Fault::Answering, Answer::Never, "TALLY_PLUGIN_SHORT", Over::Tls},
    {"https: never answers the request", Fault::Answering, Answer::Never, "TALLY_PLUGIN_SHORT", Over::TlsFront},
};

// The same address over TLS: "https://" for "http://".
std::string OverTls(const std::string& url)
{
    return "https" + url.substr(4);
}

std::optional<std::string> MessageOf(const std::string& body)
{
    const auto members = ParseFlatObject(body);
    return members ? Member(*members, "message") : std::nullopt;
}

TEST(FaultRuns, NoCrashNoLeakAndTheNextReportGoesOut)
{
    ASSERT_TRUE(TlsFront::Available()) << "run through tools/with-tls-front";
    const TrustedTestRoot root;
    const int sendsPerFault = Scaled(10, 100);
    for (const FaultCase& c : kFaults) {
        SCOPED_TRACE(c.name);
        LoopbackPeer good(Answer::Ok, 2);
        std::unique_ptr<LoopbackPeer> failing;
        std::unique_ptr<RefusingPort> refusing;
        std::string failingUrl;
        switch (c.fault) {
        case Fault::Answering:
            // A worker for each report held at once: an endless body holds its worker as long as
            // the client reads.
            failing = std::make_unique<LoopbackPeer>(c.answer, std::max(16, sendsPerFault));
            failingUrl =
                c.over == Over::TlsFront ? TlsFront::RelayUrl("good", failing->Port(), "stats") : failing->Url();
            break;
        case Fault::Refused:
            refusing = std::make_unique<RefusingPort>();
            failingUrl = refusing->Url();
            break;
        case Fault::Unresolvable:
            // A label longer than 63 bytes fails in the resolver itself, without any DNS.
            failingUrl = "http://" + std::string(64, 'a') + ".invalid/stats";
            break;
        case Fault::Untrusted:
            // A report that got through would reach the good server before "after".
            failingUrl = TlsFront::RelayUrl("untrusted", good.Port(), "stats");
            break;
        }
        if (c.over == Over::Tls) failingUrl = OverTls(failingUrl);

        // The reports before and after the faults go the same way as the faulty ones.
        const std::string goodUrl =
            c.over == Over::Http ? good.Url() : TlsFront::RelayUrl("good", good.Port(), "stats");
        PluginUnderTest plugin(c.plugin);
        void* object = plugin.Create(goodUrl, "2", "es", "1.0");
        ASSERT_NE(object, nullptr);
        const std::size_t threadsIdle = LiveThreads();
        ASSERT_TRUE(plugin.Call(object, "Send", {Text("before")}));
        ASSERT_TRUE(good.WaitForBodies(1, ReportMayTake(c.plugin)));

        // Two rounds of faults: the first meets what a failure path loads once for the
        // process; the second must leave nothing behind.
        ASSERT_TRUE(plugin.SetServerUrl(object, failingUrl));
        ProcessGauge middle;
        for (int round = 1; round <= 2; ++round) {
            // In groups of ten, each reaching the failing server before the next starts: a
            // hundred TLS handshakes at once with the TLS front would not all finish within
            // the short build's 1 s limit here, and such a report never reaches the server.
            for (int i = 0; i < sendsPerFault; ++i) {
                EXPECT_TRUE(plugin.Call(object, "Send", {Text("fault " + std::to_string(i))}));
                const int sent = (round - 1) * sendsPerFault + i + 1;
                if (failing && (i + 1 == sendsPerFault || (i + 1) % 10 == 0)) {
                    EXPECT_TRUE(failing->WaitForAccepted(static_cast<std::size_t>(sent), ReportMayTake(c.plugin)))
                        << failing->Accepted() << " connections of " << sent;
                }
            }
            // Every worker ends within the limit on one exchange (they run side by side);
            // at the end the system's pool threads that WinHTTP woke have gone too.
            if (round == 1) {
                EXPECT_TRUE(WaitUntil([&] { return plugin.Threads() == 0; }, ReportMayTake(c.plugin)))
                    << plugin.Threads() << " workers left";
            } else {
                EXPECT_TRUE(WaitForThreads(threadsIdle, ReportMayTake(c.plugin)))
                    << LiveThreads() << " threads, " << threadsIdle << " before";
            }
            if (failing) {
                failing->LetGo();
                // Its own sockets count among this process's handles.
                EXPECT_TRUE(WaitUntil([&] { return failing->Idle(); }, kBusyMachineMargin))
                    << "the failing server is still busy";
            }
            if (round == 1) {
                middle = ProcessGauge::Now();
            }
        }
        ExpectNothingLeft(middle, ProcessGauge::Now(), c.name);

        ASSERT_TRUE(plugin.SetServerUrl(object, goodUrl));
        ASSERT_TRUE(plugin.Call(object, "Send", {Text("after")}));
        ASSERT_TRUE(good.WaitForBodies(2, ReportMayTake(c.plugin))) << "the report after the faults did not arrive";
        EXPECT_EQ(MessageOf(good.Bodies()[1]), "after");
        plugin.Destroy(object);
        EXPECT_TRUE(WaitUntil([&] { return plugin.Threads() == 0; }, ReportMayTake(c.plugin)));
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
        EXPECT_TRUE(WaitUntil([&] { return !plugin.Mapped(); }, total + 1s + kBusyMachineMargin))
            << "the library is still mapped";
    }
    // The repeat thread, one report started per second for as long as the limit keeps
    // each alive, and one just starting.
    const auto perSecond = static_cast<std::size_t>((total.count() + 999) / 1000);
    EXPECT_LE(peak, threadsIdle + 1 + perSecond + 1)
        << "peak " << peak << " threads, " << threadsIdle << " idle, limit " << total.count() << " ms";
    EXPECT_TRUE(WaitForThreads(before.threads, kBusyMachineMargin))
        << LiveThreads() << " threads, " << before.threads << " before";
    silent.LetGo();
    ExpectNothingLeft(before, ProcessGauge::Now(), "silent server");
    std::printf("peak %zu threads (%zu idle), %zu connections held\n", peak, threadsIdle, silent.Accepted());
}

// Every thread that the plug-in starts, by the stack it asks for: CreateThread's place in
// the plug-in's import table is taken by a recorder that passes each call on.
class ThreadStartRecorder {
public:
    explicit ThreadStartRecorder(HMODULE plugin) : slot(ImportSlot(plugin, "kernel32.dll", "CreateThread"))
    {
        if (slot == nullptr) throw std::runtime_error("the plug-in imports no CreateThread");
        real = reinterpret_cast<CreateThreadFunction>(Swap(reinterpret_cast<void*>(&Record)));
    }
    ~ThreadStartRecorder() { Swap(reinterpret_cast<void*>(real)); }
    ThreadStartRecorder(const ThreadStartRecorder&) = delete;
    ThreadStartRecorder& operator=(const ThreadStartRecorder&) = delete;

    struct Request {
        SIZE_T stackSize;
        DWORD flags;
    };
    static std::vector<Request> Requests()
    {
        std::lock_guard guard(lock);
        return requests;
    }

private:
    using CreateThreadFunction = decltype(&CreateThread);

    static HANDLE WINAPI Record(LPSECURITY_ATTRIBUTES security, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                                LPVOID parameter, DWORD flags, LPDWORD id)
    {
        {
            std::lock_guard guard(lock);
            requests.push_back({stackSize, flags});
        }
        return real(security, stackSize, start, parameter, flags, id);
    }

    static void** ImportSlot(HMODULE module, const char* library, const char* function)
    {
        const auto base = reinterpret_cast<const char*>(module);
        const auto& nt = *reinterpret_cast<const IMAGE_NT_HEADERS*>(
            base + reinterpret_cast<const IMAGE_DOS_HEADER*>(module)->e_lfanew);
        const auto& directory = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        for (auto* import = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
             import->Name != 0; ++import) {
            if (_stricmp(base + import->Name, library) != 0) continue;
            auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + import->OriginalFirstThunk);
            auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(const_cast<char*>(base) + import->FirstThunk);
            for (; names->u1.AddressOfData != 0; ++names, ++slots) {
                if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
                const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
                if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) == 0)
                    return reinterpret_cast<void**>(&slots->u1.Function);
            }
        }
        return nullptr;
    }

    void* Swap(void* replacement)
    {
        DWORD protection = 0;
        VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection);
        void* const old = *slot;
        *slot = replacement;
        VirtualProtect(slot, sizeof *slot, protection, &protection);
        return old;
    }

    void** slot;
    static inline CreateThreadFunction real = nullptr;
    static inline std::mutex lock;
    static inline std::vector<Request> requests;
};

// Reports held by a server that never answers each hold their worker's stack: every
// worker asks for the small reservation, and the run reports the address space that a
// report in flight takes. (Wine reserves at least 1 MiB for any stack, so the saving
// shows on Windows only.)
TEST(SilentServer, AReportInFlightReservesLittleAddressSpace)
{
    constexpr std::size_t kReports = 48;
    LoopbackPeer good(Answer::Ok, 2);
    LoopbackPeer silent(Answer::Never, 2);
    PluginUnderTest plugin("TALLY_PLUGIN");
    const ThreadStartRecorder recorder(plugin.Module());
    void* object = plugin.Create(good.Url(), "1", "en", "1.0");
    ASSERT_NE(object, nullptr);
    ASSERT_TRUE(plugin.Call(object, "Send", {Text("warm-up")}));
    ASSERT_TRUE(good.WaitForBodies(1, ReportMayTake("TALLY_PLUGIN")));
    ASSERT_TRUE(WaitUntil([&] { return plugin.Threads() == 0; }, ReportMayTake("TALLY_PLUGIN")));

    ASSERT_TRUE(plugin.SetServerUrl(object, silent.Url()));
    const std::size_t reservedIdle = ReservedBytes();
    for (std::size_t i = 0; i < kReports; ++i) {
        ASSERT_TRUE(plugin.Call(object, "Send", {Text("held")}));
    }
    ASSERT_TRUE(silent.WaitForAccepted(kReports, ReportMayTake("TALLY_PLUGIN")));
    const std::size_t held = plugin.Threads();
    const std::size_t reservedHeld = ReservedBytes();
    silent.LetGo();
    EXPECT_TRUE(WaitUntil([&] { return plugin.Threads() == 0; }, ReportMayTake("TALLY_PLUGIN")));
    plugin.Destroy(object);

    const auto requests = ThreadStartRecorder::Requests();
    // The warm-up's worker and lookup, and a worker and a lookup for each held report.
    EXPECT_GE(requests.size(), 2 + 2 * kReports);
    for (const auto& request : requests) {
        EXPECT_EQ(request.stackSize, kWorkerStackReservation);
        EXPECT_TRUE(request.flags & STACK_SIZE_PARAM_IS_A_RESERVATION) << "a stack size taken as committed memory";
    }
    ASSERT_GT(held, 0u);
    std::printf("address space reserved per report in flight: %zu KiB (%zu reports held; each asks for a %zu KiB "
                "stack)\n",
                (reservedHeld - std::min(reservedHeld, reservedIdle)) / held / 1024, held,
                kWorkerStackReservation / 1024);
}

}  // namespace
