// Under load from many clients the server is killed (SIGKILL) and started again: every
// report it answered 200 is in the database, exactly once.
#include "Fixtures.h"

#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;

using CrashSafety = OnEachDatabase;

TEST_P(CrashSafety, EveryReportAnswered200SurvivesAKillExactlyOnce)
{
    constexpr int kClients = 32;
    std::set<std::string> acknowledged;
    std::mutex mutex;
    std::atomic<int> answered{0};
    std::atomic<bool> stop{false};
    {
        TestServer server(database.Location());
        std::vector<std::jthread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&, c] {
                for (int n = 0; !stop; ++n) {
                    const std::string id = std::to_string(c) + "-" + std::to_string(n);
                    try {
                        if (PlugInPost(server.Port(), "collect", GermanBody(id)).status == 200) {
                            const std::lock_guard lock(mutex);
                            acknowledged.insert(id);
                            ++answered;
                        }
                    } catch (const std::exception&) {
                        return;  // the server is gone
                    }
                }
            });
        }
        // Kill it mid-stream, once plenty has been stored.
        for (int tries = 0; answered < 500 && tries < 1200; ++tries) std::this_thread::sleep_for(50ms);
        server.Process().Signal(SIGKILL);
        EXPECT_EQ(server.Process().Wait(30s), 128 + SIGKILL);
        stop = true;
    }
    ASSERT_GE(answered.load(), 500);

    // Started again on the same database, it opens, recovers and takes reports.
    TestServer again(database.Location());
    EXPECT_EQ(PlugInPost(again.Port(), "collect", GermanBody("after the crash")).status, 200);

    std::map<std::string, int> stored;
    for (const Row& row : database.Query("SELECT message FROM reports")) ++stored[row[0].value_or("")];
    for (const std::string& id : acknowledged) EXPECT_EQ(stored[id], 1) << id;
    for (const auto& [id, count] : stored) EXPECT_EQ(count, 1) << id;
    // Reports cut off by the kill may or may not be there; nothing else is.
    EXPECT_GE(stored.size(), acknowledged.size() + 1);
    EXPECT_LE(stored.size(), acknowledged.size() + 1 + kClients);
}

ON_EACH_DATABASE(CrashSafety);

}  // namespace
