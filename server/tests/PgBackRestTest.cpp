// The guide's recipe for PostgreSQL, run as written there (with this test's paths): a full
// backup with pgBackRest and the WAL archive, the cluster lost, restored to the last
// archived transaction; the restored database gives the dashboard's answers of before and
// takes reports again.
#include "Fixtures.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Runs a shell command as the cluster's owner (under root, "nobody", as tools/pg-cluster
// runs PostgreSQL); fails the test with its output when it fails.
std::string AsOwner(const std::string& command)
{
    const TempDir dir;
    const std::string line = (::geteuid() == 0 ? "runuser -u nobody -- " : "") + command;
    ChildProcess process({"/bin/sh", "-c", line}, {}, dir / "out");
    const auto code = process.Wait(300s);
    const std::string output = ReadFile(dir / "out");
    if (code != 0) throw std::runtime_error(line + " failed:\n" + output);
    return output;
}

std::set<std::string> Messages(const std::string& url)
{
    std::set<std::string> messages;
    for (const Row& row : PostgresCluster::Query(url, "SELECT message FROM reports")) messages.insert(*row[0]);
    return messages;
}

// The dashboard's answers that a restore must give back as they were.
std::vector<std::string> Answers(unsigned short dashboardPort)
{
    std::vector<std::string> answers;
    for (const char* path : {"/api/summary", "/api/players", "/api/chapters", "/api/hardware"}) {
        const HttpAnswer answer = Request(dashboardPort, "GET", path);
        EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
        answers.push_back(answer.body);
    }
    return answers;
}

TEST(PgBackRest, AFullBackupAndTheWalArchiveBringALostClusterBackToItsLastArchivedTransaction)
{
    PostgresCluster cluster;
    const std::string dir = cluster.Dir();
    const std::string config = dir + "/pgbackrest.conf";
    // The guide's /etc/pgbackrest.conf, with this test's folders (DIR) and port.
    std::string text = R"([global]
repo1-path=DIR/repo
repo1-retention-full=2
start-fast=y
lock-path=DIR/pgbackrest
log-path=DIR/pgbackrest
spool-path=DIR/pgbackrest

[tally]
pg1-path=DIR/data
pg1-port=PORT
pg1-socket-path=DIR
pg1-user=tally
)";
    for (std::size_t at; (at = text.find("DIR")) != std::string::npos;) text.replace(at, 3, dir);
    text.replace(text.find("PORT"), 4, cluster.Port());
    WriteFile(config, text);
    const std::string pgbackrest = "pgbackrest --config=" + config + " --stanza=tally ";
    AsOwner("mkdir -p " + dir + "/repo " + dir + "/pgbackrest");
    PostgresCluster::Query(cluster.Url("postgres"), "ALTER SYSTEM SET archive_mode = 'on'");
    PostgresCluster::Query(cluster.Url("postgres"),
                           "ALTER SYSTEM SET archive_command = '" + pgbackrest + "archive-push %p'");
    PostgresCluster::Query(cluster.Url("postgres"), "ALTER SYSTEM SET archive_timeout = 60");
    cluster.Stop();
    cluster.Start();
    AsOwner(pgbackrest + "stanza-create");
    AsOwner(pgbackrest + "check");

    const std::string database = cluster.NewDatabase();
    const std::string url = cluster.Url(database);
    std::set<std::string> acknowledged;
    std::vector<std::string> answers;
    {
        TestServer server(url);
        for (int i = 0; i < 40; ++i) {
            const std::string id = "before-" + std::to_string(i);
            if (PlugInPost(server.Port(), "/collect", GermanBody(id)).status == 200) acknowledged.insert(id);
        }
        AsOwner(pgbackrest + "--type=full backup");
        // Stored after the backup: only in the WAL archive.
        for (int i = 0; i < 40; ++i) {
            const std::string id = "after-" + std::to_string(i);
            if (PlugInPost(server.Port(), "/collect", GermanBody(id)).status == 200) acknowledged.insert(id);
        }
        AwaitRollups(server.DashboardPort());
        answers = Answers(server.DashboardPort());
        EXPECT_EQ(server.Stop(SIGTERM), 0);
    }
    ASSERT_EQ(acknowledged.size(), 80u);
    ASSERT_EQ(Messages(url), acknowledged);
    // pgbackrest check switches to a new WAL file and waits until the last one is archived.
    AsOwner(pgbackrest + "check");
    AsOwner(pgbackrest + "info");

    // The cluster lost with its disk.
    cluster.Stop();
    std::filesystem::remove_all(dir + "/data");
    AsOwner(pgbackrest + "restore");
    cluster.Start();
    // Recovery replays the archive to its end, then takes writes on a timeline of its own.
    std::string recovering = "1";
    for (int tries = 0; recovering == "1" && tries < 600; ++tries) {
        std::this_thread::sleep_for(100ms);
        recovering = PostgresCluster::Query(cluster.Url("postgres"), "SELECT pg_is_in_recovery()")[0][0].value_or("");
    }
    ASSERT_EQ(recovering, "0") << ReadFile(dir + "/server.log");
    EXPECT_EQ(Messages(url), acknowledged);

    TestServer restored(url);
    AwaitRollups(restored.DashboardPort());
    EXPECT_EQ(Answers(restored.DashboardPort()), answers);
    EXPECT_EQ(PlugInPost(restored.Port(), "/collect", GermanBody("after the restore")).status, 200);
    EXPECT_EQ(Messages(url).size(), 81u);
}

}  // namespace
