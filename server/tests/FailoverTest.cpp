// Automatic failover on Patroni: under load from many clients the primary's node dies
// (Patroni and PostgreSQL killed with SIGKILL); Patroni promotes the synchronous standby,
// the report servers find it through their multi-host URL and store again within the
// stated time, every report answered 200 is stored exactly once, and the dashboard-only
// server, on a standby, follows.
#include "Fixtures.h"
#include "HaCluster.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a studio is told to expect with the test's Patroni timings (tools/pg-ha).
constexpr auto kStoresAgainWithin = 30s;

// Clients that post fresh reports until stopped, each to one of the servers in turn; what
// was sent, what was answered 200, and when the first report sent after a moment was.
class Load {
public:
    Load(std::vector<unsigned short> ports, int clients) : ports_(std::move(ports))
    {
        for (int c = 0; c < clients; ++c) {
            threads_.emplace_back([this, c](std::stop_token stop) {
                for (int n = 0; !stop.stop_requested(); ++n) {
                    const std::string id = std::to_string(c) + "-" + std::to_string(n);
                    const unsigned short port = ports_[static_cast<std::size_t>(c + n) % ports_.size()];
                    const auto sent = Clock::now();
                    int status = 0;
                    try {
                        status = PlugInPost(port, "/collect", GermanBody(id)).status;
                    } catch (const std::exception&) {
                        status = 0;  // the connection broke: not answered
                    }
                    {
                        const std::lock_guard lock(mutex_);
                        sent_.insert(id);
                        if (status == 200) {
                            acknowledged_.insert(id);
                            if (sent > mark_ && !firstAfterMark_) firstAfterMark_ = Clock::now();
                        } else {
                            ++refused_;
                        }
                    }
                    // No need to spin on a server that answers 503 while no primary takes writes.
                    if (status != 200) std::this_thread::sleep_for(20ms);
                }
            });
        }
    }
    std::size_t Acknowledged()
    {
        const std::lock_guard lock(mutex_);
        return acknowledged_.size();
    }
    // From now on, the first report sent after this moment and answered 200 is noted.
    void Mark(Clock::time_point at)
    {
        const std::lock_guard lock(mutex_);
        mark_ = at;
        firstAfterMark_.reset();
    }
    std::optional<Clock::time_point> FirstAfterMark()
    {
        const std::lock_guard lock(mutex_);
        return firstAfterMark_;
    }
    void Stop() { threads_.clear(); }
    const std::set<std::string>& Sent() const { return sent_; }
    const std::set<std::string>& AcknowledgedIds() const { return acknowledged_; }
    std::size_t Refused() const { return refused_; }

private:
    std::vector<unsigned short> ports_;
    std::mutex mutex_;
    std::set<std::string> sent_;
    std::set<std::string> acknowledged_;
    std::size_t refused_ = 0;
    Clock::time_point mark_ = Clock::time_point::max();
    std::optional<Clock::time_point> firstAfterMark_;
    std::vector<std::jthread> threads_;
};

long long ReportsShown(unsigned short dashboardPort)
{
    const HttpAnswer answer = Request(dashboardPort, "GET", "/api/summary");
    if (answer.status != 200) return -1;
    const auto summary = nlohmann::json::parse(answer.body, nullptr, false);
    return summary.is_object() && summary.contains("reports") ? summary["reports"].get<long long>() : -1;
}

TEST(Failover, ThePrimarysNodeDiesUnderLoadAndEveryReportAnswered200IsStoredOnce)
{
    HaCluster cluster;
    PostgresCluster::Query(cluster.Url("postgres"), "CREATE DATABASE reports");
    const std::string url = cluster.Url("reports");
    const std::vector<std::string> key = {"--secret-file", KeyFileOf(url)};
    auto withKey = [&](std::vector<std::string> args) {
        args.insert(args.end(), key.begin(), key.end());
        return args;
    };
    TestServer first(url, withKey({"--no-dashboard"}));
    TestServer second(url, withKey({"--no-dashboard"}));
    // The studio's dashboard reads a standby while there is one.
    TestServer dashboard(url, {"--no-ingest", "--dashboard-database", cluster.Url("reports", "prefer-standby")});

    Load load({first.Port(), second.Port()}, 24);
    for (int tries = 0; load.Acknowledged() < 500 && tries < 1200; ++tries) std::this_thread::sleep_for(50ms);
    ASSERT_GE(load.Acknowledged(), 500u);

    const std::string old = cluster.Leader();
    const std::string sync = cluster.SyncStandby();
    cluster.Kill(old);
    // Reports sent from now on can be stored only by a new primary.
    const auto killed = Clock::now();
    load.Mark(killed);
    const std::size_t before = load.Acknowledged();
    EXPECT_EQ(cluster.AwaitNewLeader(old, 120s), sync) << "Patroni promotes the synchronous standby";
    for (int tries = 0; !load.FirstAfterMark() && tries < 1200; ++tries) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(load.FirstAfterMark()) << "no report stored after the failover\n" << first.Log();
    const auto back = std::chrono::duration_cast<std::chrono::milliseconds>(*load.FirstAfterMark() - killed);
    std::printf("failover: stored again %.1f s after the primary's node was killed\n", back.count() / 1000.0);
    EXPECT_LE(back, kStoresAgainWithin);
    for (int tries = 0; load.Acknowledged() < before + 500 && tries < 1200; ++tries) std::this_thread::sleep_for(50ms);
    load.Stop();
    EXPECT_GE(load.Acknowledged(), before + 500);
    std::printf("failover: %zu reports answered 200, %zu not\n", load.AcknowledgedIds().size(), load.Refused());

    std::map<std::string, int> stored;
    for (const Row& row : PostgresCluster::Query(url, "SELECT message FROM reports")) ++stored[row[0].value_or("")];
    for (const std::string& id : load.AcknowledgedIds()) EXPECT_EQ(stored[id], 1) << "answered 200: " << id;
    for (const auto& [id, count] : stored) {
        EXPECT_EQ(count, 1) << id;
        EXPECT_TRUE(load.Sent().contains(id)) << "stored but never sent: " << id;
    }

    // The dashboard shows what was stored after the failover, once folded and replayed.
    const long long total = static_cast<long long>(stored.size());
    long long shown = -1;
    for (int tries = 0; shown != total && tries < 1200; ++tries) {
        std::this_thread::sleep_for(100ms);
        shown = ReportsShown(dashboard.DashboardPort());
    }
    EXPECT_EQ(shown, total) << dashboard.Log();
}

}  // namespace
