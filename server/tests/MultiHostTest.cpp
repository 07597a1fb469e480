// PostgreSQL named by a URL of several hosts, as under automatic failover: each host gets
// a time limit of its own, so a host that takes the connection and never answers (a
// machine gone, a network cut) does not keep the server from the one that takes writes;
// prefer-standby still finds a standby named after the primary.
#include "Fixtures.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <thread>

namespace {

// HOST:PORT of a postgresql://user@HOST:PORT/NAME URL.
std::string HostOf(const std::string& url)
{
    const auto at = url.find('@') + 1;
    return url.substr(at, url.find('/', at) - at);
}

// A loopback port where nothing listens: the connection is refused at once.
unsigned short ClosedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST(MultiHostUrl, EachHostIsTriedInTurnForTheOneThatTakesWritesOrForAStandby)
{
    const TestDatabase database(DatabaseKind::Postgres);
    const std::string& url = database.Location();
    const std::string name = url.substr(url.rfind('/'));
    const SilentListener silent;
    const PostgresStandby standby;

    const struct {
        const char* before;  // what the first host does
        std::string host;
    } cases[] = {
        {"takes the connection and never answers", "127.0.0.1:" + std::to_string(silent.Port())},
        {"refuses the connection", "127.0.0.1:" + std::to_string(ClosedPort())},
        {"is a standby, read-only", HostOf(standby.Location(database))},
    };
    for (const auto& c : cases) {
        const std::string hosts =
            "postgresql://tally@" + c.host + "," + HostOf(url) + name + "?target_session_attrs=read-write";
        TestServer server(hosts, {"--secret-file", KeyFileOf(url), "--no-dashboard"});
        EXPECT_EQ(HealthOnceBack(server.Port()), 200) << c.before << "\n" << server.Log();
        EXPECT_EQ(PlugInPost(server.Port(), "/collect", GermanBody(c.before)).status, 200) << server.Log();
        EXPECT_EQ(database.Value("SELECT count(*) FROM reports WHERE message = '" + std::string(c.before) + "'"), "1");
    }

    // The dashboard-only server on a standby while there is one: prefer-standby goes through
    // every host for a standby before it takes the primary.
    const std::string reading = "postgresql://tally@" + HostOf(url) + "," + HostOf(standby.Location(database)) + name
        + "?target_session_attrs=prefer-standby";
    TestServer dashboard(url, {"--no-ingest", "--dashboard-database", reading});
    // Once the standby has replayed the schema.
    int status = 0;
    for (int tries = 0; status != 200 && tries < 300; ++tries) {
        status = Request(dashboard.DashboardPort(), "GET", "/api/status").status;
        if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(status, 200) << dashboard.Log();
    const std::string sessions =
        "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'tallyserver dashboard'";
    EXPECT_NE(PostgresCluster::Query(standby.Location(database), sessions).at(0).at(0), "0");
    EXPECT_EQ(database.Value(sessions), "0");
}

}  // namespace
