// The plug-in loaded as the engine loads it: the script thread's cost of Send, and the
// rate at which reports reach a loopback server.
#include "Benchmarks.h"
#include "EngineObjects.h"
#include "Handles.h"
#include "LoopbackPeer.h"
#include "Measure.h"
#include "PluginLibrary.h"
#include "ProcessGauge.h"
#include "Winsock.h"

#include <ws2tcpip.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

DWORD WINAPI Empty(LPVOID)
{
    return 0;
}

// The plug-in with one Statistics object that posts to url.
class Plugin {
public:
    Plugin(const char* path, const std::string& url) : library(path)
    {
        library.getClassDefinition("Statistics", &table);
        game.SetWindowedMode(std::int32_t{1});
        HostStack stack(thread, {url, std::string("4"), std::string("en"), std::string("1.2")});
        object = table.Create(nullptr, &game, nullptr, &stack);
        if (object == nullptr) throw std::runtime_error("no Statistics object");
    }
    ~Plugin() { table.Destroy(object); }
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    void Send()
    {
        HostStack stack(thread, {std::string("bench")});
        table.CallMethod(object, "Send", nullptr, &stack);
    }
    // Only the call: the engine has made the stack before.
    double TimedSend()
    {
        HostStack stack(thread, {std::string("bench")});
        const LONGLONG start = Ticks();
        table.CallMethod(object, "Send", nullptr, &stack);
        return Seconds(Ticks() - start);
    }

    // An address inside the plug-in's code.
    const void* Code() const { return reinterpret_cast<const void*>(library.getClassDefinition); }

private:
    PluginLibrary library;
    ClassDefinition table{};
    ScriptThread thread;
    HostGame game{thread};
    void* object = nullptr;
};

void Settle(std::size_t threads)
{
    if (!WaitForThreads(threads, 30s)) throw std::runtime_error("worker threads did not end");
}

}  // namespace

void BenchSendCost(const char* pluginPath)
{
    LoopbackPeer server(Answer::Ok, 4, [](const std::string&) {});
    Plugin plugin(pluginPath, server.Url());
    const std::size_t idle = LiveThreads();
    for (int i = 0; i < 20; ++i) plugin.Send();
    if (!server.WaitForBodies(20, 30s)) throw std::runtime_error("no reports arrive");
    Settle(idle);

    // Interleaved, and each measured with nothing else running, so that both see the
    // same machine.
    constexpr int kRuns = 201;
    std::vector<double> sends;
    std::vector<double> floors;
    for (int i = 0; i < kRuns; ++i) {
        const LONGLONG start = Ticks();
        UniqueKernelHandle(CreateThread(nullptr, 0, Empty, nullptr, 0, nullptr));  // closed at once
        floors.push_back(Seconds(Ticks() - start));
        Settle(idle);

        sends.push_back(plugin.TimedSend());
        if (!server.WaitForBodies(21 + static_cast<std::size_t>(i), 30s)) throw std::runtime_error("a report is lost");
        Settle(idle);
    }
    const double send = Median(sends);
    const double floor = Median(floors);
    Emit("Send on the script thread", "us", send * 1e6, floor * 1e6, send / floor, "CreateThread + CloseHandle", 1.2,
         kRuns);

    // Where the difference goes: the library reference that Send takes for each worker
    // (and the worker drops), the one step of Send that is neither the thread nor plain
    // memory work.
    std::vector<double> references;
    for (int i = 0; i < kRuns; ++i) {
        UniqueModule module;
        const LONGLONG start = Ticks();
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCWSTR>(plugin.Code()), module.put());
        module.reset();
        references.push_back(Seconds(Ticks() - start));
    }
    const double reference = Median(references);
    Emit("  of which: GetModuleHandleExW + FreeLibrary", "us", reference * 1e6, floor * 1e6, reference / floor,
         "CreateThread + CloseHandle", 0, kRuns);
}

namespace {

// The plug-in's own report body, posted by a bare thread with plain Winsock.
struct BarePost {
    std::string request;
    sockaddr_in address{};
};

DWORD WINAPI PostBare(LPVOID raw)
{
    const auto* post = static_cast<const BarePost*>(raw);
    const UniqueSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (connect(s.get(), reinterpret_cast<const sockaddr*>(&post->address), sizeof post->address) == 0) {
        send(s.get(), post->request.data(), static_cast<int>(post->request.size()), 0);
        char buffer[1024];
        while (recv(s.get(), buffer, sizeof buffer, 0) > 0) {}
    }
    return 0;
}

// Reports per second when at most inFlight are out at once; start() sends one.
template <typename Start>
double Rate(const LoopbackPeer& server, std::size_t reports, std::size_t inFlight, Start start)
{
    const std::size_t base = server.BodyCount();
    const LONGLONG begin = Ticks();
    std::size_t sent = 0;
    while (sent < reports) {
        if (sent >= inFlight && !server.WaitForBodies(base + sent + 1 - inFlight, 30s))
            throw std::runtime_error("reports stopped arriving");
        start();
        ++sent;
    }
    if (!server.WaitForBodies(base + reports, 60s)) throw std::runtime_error("reports stopped arriving");
    return static_cast<double>(reports) / Seconds(Ticks() - begin);
}

}  // namespace

void BenchThroughput(const char* pluginPath)
{
    const WinsockCleanup winsock = StartWinsock(MAKEWORD(2, 2));
    std::mutex lock;
    std::string firstBody;  // a real report, for the bare posts
    LoopbackPeer server(Answer::Ok, 16, [&](const std::string& body) {
        std::lock_guard guard(lock);
        if (firstBody.empty()) firstBody = body;
    });
    Plugin plugin(pluginPath, server.Url());
    const std::size_t idle = LiveThreads();
    plugin.Send();
    if (!server.WaitForBodies(1, 30s)) throw std::runtime_error("no reports arrive");
    Settle(idle);

    BarePost bare;
    const std::string lastBody = [&] {
        std::lock_guard guard(lock);
        return firstBody;
    }();
    bare.request = "POST /stats HTTP/1.0\r\nContent-Length: " + std::to_string(lastBody.size())
        + "\r\nHost: " + server.Host() + "\r\n\r\n" + lastBody + "\r\n";
    bare.address.sin_family = AF_INET;
    bare.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bare.address.sin_port = htons(static_cast<u_short>(std::stoi(server.Host().substr(server.Host().find(':') + 1))));

    constexpr int kRuns = 5;
    for (const std::size_t inFlight : {std::size_t{1}, std::size_t{8}, std::size_t{64}}) {
        const std::size_t reports = inFlight == 1 ? 100 : 300;
        std::vector<double> rates;
        std::vector<double> floors;
        for (int run = 0; run < kRuns; ++run) {
            floors.push_back(Rate(server, reports, inFlight,
                                  [&] { UniqueKernelHandle(CreateThread(nullptr, 0, PostBare, &bare, 0, nullptr)); }));
            Settle(idle);
            rates.push_back(Rate(server, reports, inFlight, [&] { plugin.Send(); }));
            Settle(idle);
        }
        const double rate = Median(rates);
        const double floor = Median(floors);
        Emit("Throughput, " + std::to_string(inFlight) + " in flight", "reports/s", rate, floor, floor / rate,
             "bare thread + Winsock POST of the same body", 0, kRuns);
    }
}
