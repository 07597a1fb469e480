// Promises kept at their edges, through the real server over sockets, on SQLite and on
// PostgreSQL: the request timeout from the first moment of a connection.
#include "Fixtures.h"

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

ON_EACH_DATABASE(Edges);

}  // namespace
