// Promises kept at their edges, through the real server over sockets, on SQLite and on
// PostgreSQL: the request timeout from the first moment of a connection, and the
// connection bound under a low limit of open files.
#include "Fixtures.h"

#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;

using Edges = OnEachDatabase;

TEST_P(Edges, ARequestMustBeWholeWithinTheTimeoutFromTheAccept)
{
    TestServer server(database.Location(), {"--request-timeout", "2", "--keepalive-timeout", "4"});
    // Silent for most of the limit, then a byte every 200 ms: cut off once the limit from
    // the accept has passed, not a whole limit after the first byte.
    const auto connected = std::chrono::steady_clock::now();
    TestConnection late(server.Port());
    std::this_thread::sleep_for(1500ms);
    const std::string request = "POST /collect HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}";
    std::size_t sent = 0;
    while (sent < request.size() && late.Send(request.substr(sent, 1))
           && late.WaitForEnd(200ms) == TestConnection::End::Open) {
        ++sent;
    }
    const auto cut = std::chrono::steady_clock::now() - connected;
    EXPECT_LT(sent, request.size());
    EXPECT_GE(cut, 1900ms);
    EXPECT_LT(cut, 2900ms);

    // Between requests a connection waits under the keep-alive limit, longer here.
    TestConnection idle(server.Port());
    for (int i = 0; i < 2; ++i) {
        if (i == 1) std::this_thread::sleep_for(3s);
        const std::string body = GermanBody("kept alive");
        ASSERT_TRUE(idle.Send("POST /collect HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size())
                              + "\r\n\r\n" + body));
        const auto answer = idle.ReadAnswer(10s);
        ASSERT_TRUE(answer) << i << "\n" << server.Log();
        EXPECT_EQ(answer->status, 200);
    }
    EXPECT_EQ(Count("reports"), "2");
}

std::size_t Lines(const std::string& log, const std::string& text)
{
    std::size_t count = 0;
    for (std::size_t at = 0; (at = log.find(text, at)) != std::string::npos; at += text.size()) ++count;
    return count;
}

TEST_P(Edges, PlayersNeverTakeTheDescriptorsOfTheDashboardAndTheStores)
{
    // A hard limit the server cannot raise itself past: the report connections get what is
    // left once the dashboard and the stores have their share, however many players come.
    const auto started = std::chrono::steady_clock::now();
    TestServer server(database.Location(), {"--request-timeout", "10"}, {}, {"/usr/bin/prlimit", "--nofile=320:320"});
    std::vector<std::unique_ptr<TestConnection>> idle;
    for (int i = 0; i < 400; ++i) idle.push_back(std::make_unique<TestConnection>(server.Port()));
    std::this_thread::sleep_for(1s);
    TestConnection studio(server.DashboardPort());
    studio.Send("GET /api/summary HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    const auto summary = studio.ReadAnswer(5s);
    ASSERT_TRUE(summary) << server.Log();
    EXPECT_EQ(summary->status, 200) << summary->body << "\n" << server.Log();
    // Once the idle players go, the ones that waited are served.
    idle.clear();
    EXPECT_EQ(PlugInPost(server.Port(), "collect", GermanBody("after the idle ones")).status, 200) << server.Log();

    const std::string log = server.Log();
    const std::regex lowered("the open-file limit \\(320\\) leaves room for ([0-9]+) report connections: "
                             "--max-connections lowered from 1024");
    std::smatch match;
    EXPECT_TRUE(std::regex_search(log, match, lowered)) << log;
    EXPECT_EQ(Lines(log, "--max-connections lowered"), 1u);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    EXPECT_LE(Lines(log, "cannot accept a connection"), static_cast<std::size_t>(seconds.count()) + 1) << log;
    EXPECT_EQ(Lines(log, "dashboard: "), 0u) << log;
}

ON_EACH_DATABASE(Edges);

}  // namespace
