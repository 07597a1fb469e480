/*
 * Posts over real sockets to servers that live on loopback in the test itself, and checks what the
 * plain client sends, which code and reply it returns, and how much time and how many handles it
 * takes. A server's behaviour is a lambda run on the accepted socket, while the test body makes
 * the blocking call. The limits are three numbers that the waiting tests tell apart: the wait for
 * a connection, the wait for one receive, and the cap on the whole exchange.
 */
#include "HandleCount.h"
#include "HttpClient.h"
#include "LoopbackServer.h"
#include "ServerSteps.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A host text that can never resolve: a DNS label longer than 63 bytes cannot even be
// put into a query, so the lookup fails on this machine without sending anything.
const std::string kUnresolvableHost = std::string(64, 'x') + ".invalid";

// Short limits, so that waiting tests take well under a second or two each.
constexpr HttpTimeouts kShort{1000, 300, 1500};

std::chrono::milliseconds Since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

}  // namespace

TEST(HttpPost, SendsTheRequestByteForByte)
{
    // path goes into the call, target must stand in the request line: a slash is added only where
    // the path lacks one, so "stats/send" gives "/stats/send", "/stats" stays and "" becomes "/".
    struct Case {
        const char* path;
        std::string body;
        const char* target;
    };
    const Case cases[] = {
        {"stats/send", "0123456789ab", "/stats/send"},
        {"", "{  }", "/"},
        {"/stats", "x", "/stats"},
        {"stats/send?x=1", "", "/stats/send?x=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // A promise takes one value, so each case has its own; declared before the server, whose
        // lambda refers to it, it is destroyed after the server.
        std::promise<std::string> captured;
        LoopbackServer server([&](UniqueSocket& s) {
            std::string request = ReadRequest(s.get());
            SendText(s.get(), "HTTP/1.0 200 OK\r\n\r\n");
            // Ends the answer but keeps the receiving side open, so that the read below still
            // picks up bytes beyond the counted body, such as the CRLF after it.
            shutdown(s.get(), SD_SEND);
            captured.set_value(request + ReadUntilClosed(s.get()));
        });
        const std::string host = server.Host();
        EXPECT_EQ(HttpPost(host.c_str(), c.path, c.body.c_str()), kHttpOk);
        auto request = captured.get_future();
        ASSERT_EQ(request.wait_for(5s), std::future_status::ready);
        // Content-Length counts the body alone: for "0123456789ab" it says 12, although 14 bytes
        // follow the head because of the closing CRLF.
        EXPECT_EQ(request.get(),
                  std::string("POST ") + c.target
                      + " HTTP/1.0\r\n"
                        "Accept: */*\r\n"
                        "User-Agent: Mozilla/4.0\r\n"
                        "Content-Length: "
                      + std::to_string(c.body.size())
                      + "\r\n"
                        "Accept-Language: en-us\r\n"
                        "Host: "
                      + host
                      + "\r\n"
                        "\r\n"
                      + c.body + "\r\n");
        EXPECT_EQ(server.Connections(), 1);
    }
}

TEST(HttpPostWithReply, JudgesTheAnswerByItsHead)
{
    const std::string longBody(3000, 'b');
    struct Case {
        const char* name;
        std::string answer;
        int code;
        std::string reply;
    };
    // A line counts once its LF has arrived, and 200 may stand in any line of the head:
    // "Content-Length: 1200" contains it, so that 404 gives kHttpOk. What follows the empty line
    // is body and is not judged, so an answer that opens with an empty line gives kHttpNoSuccess.
    const Case cases[] = {
        {"200 with body", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhello\r\nworld", kHttpOk,
         "hello\r\nworld"},
        {"body longer than one read", "HTTP/1.1 200 OK\r\n\r\n" + longBody, kHttpOk, longBody},
        {"404 with a length of 1200", "HTTP/1.0 404 Not Found\r\nContent-Length: 1200\r\n\r\nmissing", kHttpOk,
         "missing"},
        {"204", "HTTP/1.0 204 No Content\r\nServer: test\r\n\r\n", kHttpNoSuccess, ""},
        {"closed without a byte", "", kHttpNoSuccess, ""},
        {"200 line then close", "HTTP/1.0 200 OK\r\n", kHttpOk, ""},
        {"200 line without its LF", "HTTP/1.0 200 OK", kHttpNoSuccess, ""},
        {"empty first line", "\r\nHTTP/1.0 200 OK\r\n\r\nbody", kHttpNoSuccess, ""},
        {"CR-only line ends the head", "HTTP/1.0 200 OK\r\n\r\r\nX: 1\r\n\r\n", kHttpOk, "X: 1\r\n\r\n"},
        {"bare LF lines", "HTTP/1.0 200 OK\nX: 1\n\nbody", kHttpOk, "body"},
        {"200 only in the body", "HTTP/1.0 500 Error\r\n\r\n200", kHttpNoSuccess, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server([&](UniqueSocket& s) { Respond(s.get(), c.answer); });
        // Stale text on purpose: the cases that expect an empty reply show that it is cleared even
        // when the answer brings no success.
        std::string reply = "left from before";
        EXPECT_EQ(HttpPostWithReply(server.Host().c_str(), "stats", "{  }", reply, kShort), c.code);
        EXPECT_EQ(reply, c.reply);
    }
}

TEST(HttpPostWithReply, ReportsTheStepThatFailed)
{
    // Checked after both calls: a failed lookup or connection leaves the caller's text alone,
    // unlike an answer without 200.
    std::string reply = "untouched";
    const auto start = Clock::now();
    EXPECT_EQ(HttpPostWithReply(kUnresolvableHost.c_str(), "stats", "{  }", reply, kShort), kHttpResolveFailed);
    EXPECT_LT(Since(start), 2s) << "name lookup should fail at once";

    const RefusingPort refused;
    EXPECT_EQ(HttpPostWithReply(refused.Host().c_str(), "stats", "{  }", reply, kShort), kHttpConnectFailed);
    EXPECT_EQ(reply, "untouched");
}

TEST(HttpPostWithReply, EndsWithinItsLimitsWhenTheServerStalls)
{
    // Sends head or body bytes at a steady trickle until the client goes away, or for
    // far longer than the limits under test allow.
    const auto stream = [](std::string_view head, std::string_view line) {
        return [head, line](UniqueSocket& s) {
            ReadRequest(s.get());
            SendText(s.get(), head);
            // 4 s lie well above the latest end the checks accept, 800 + 1500 = 2300 ms, so the
            // client has to end the exchange itself.
            const auto start = Clock::now();
            while (Since(start) < 4s && send(s.get(), line.data(), static_cast<int>(line.size()), 0) > 0) Sleep(2);
        };
    };
    struct Case {
        const char* name;
        LoopbackServer::Serve serve;
        HttpTimeouts timeouts;
        int code;
        // The limit expected to end the case. With 300 ms the call must take at least 250 and less
        // than 1800 ms, far from the 5000 ms given to the limit that must not act.
        std::chrono::milliseconds atLeast;
    };
    const Case cases[] = {
        // Accepts and never answers: the receive wait runs out.
        {"silent",
         [](UniqueSocket& s) {
             ReadRequest(s.get());
             ReadUntilClosed(s.get());
         },
         {1000, 300, 5000},
         kHttpNoSuccess,
         300ms},
        {"silent after the 200 line",
         [](UniqueSocket& s) {
             ReadRequest(s.get());
             // The complete 200 line already settles the result, so the same wait that gives
             // kHttpNoSuccess in the case above gives kHttpOk here.
             SendText(s.get(), "HTTP/1.0 200 OK\r\n");
             ReadUntilClosed(s.get());
         },
         {1000, 300, 5000},
         kHttpOk,
         300ms},
        // Never-ending answers: every single read is quick, only the total limit ends them.
        {"endless head", stream("HTTP/1.0 500 Error\r\n", "X-Pad: 1\r\n"), {1000, 5000, 800}, kHttpNoSuccess, 800ms},
        {"endless body", stream("HTTP/1.0 200 OK\r\n\r\n", std::string(1024, 'b')), {1000, 5000, 800}, kHttpOk, 800ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server(c.serve);
        std::string reply;
        const auto start = Clock::now();
        EXPECT_EQ(HttpPostWithReply(server.Host().c_str(), "stats", "{  }", reply, c.timeouts), c.code);
        const auto took = Since(start);
        EXPECT_GE(took, c.atLeast - 50ms);
        EXPECT_LT(took, c.atLeast + 1500ms);
    }
}

TEST(HttpPostWithReply, GivesUpOnAConnectionNeverTakenUp)
{
    // A listener that never accepts, with its queue filled: the Linux stack under Wine
    // drops further connection attempts without an answer, so connecting just waits.
    const WinsockCleanup winsock = StartWinsock(MAKEWORD(2, 2));
    std::uint16_t port = 0;
    const UniqueSocket listener = BindLoopback(1, port);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    std::vector<UniqueSocket> queued;
    for (int i = 0; i < 4; ++i) {
        queued.emplace_back(socket(AF_INET, SOCK_STREAM, 0));
        // A blocking connect would hold the test itself once the queue is full. The result of
        // connect is not looked at, because an attempt still under way also reports an error.
        u_long nonBlocking = 1;
        ioctlsocket(queued.back().get(), FIONBIO, &nonBlocking);
        connect(queued.back().get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    Sleep(100);

    const std::string host = "127.0.0.1:" + std::to_string(port);
    std::string reply;
    const auto start = Clock::now();
    // Only the 400 ms connect limit fits the bounds: at least 350 ms rules out the 300 ms receive
    // limit, less than 2 s the 5000 ms total.
    EXPECT_EQ(HttpPostWithReply(host.c_str(), "stats", "{  }", reply, {400, 300, 5000}), kHttpConnectFailed);
    const auto took = Since(start);
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 2s);
}

TEST(HttpPost, ReleasesEverythingItTakes)
{
    LoopbackServer accepting([](UniqueSocket& s) { Respond(s.get(), "HTTP/1.0 200 OK\r\n\r\nthanks"); });
    LoopbackServer rejecting([](UniqueSocket& s) { Respond(s.get(), "HTTP/1.0 403 Forbidden\r\n\r\n"); });
    // Silent until the client gives up and closes (or half a second has passed).
    LoopbackServer silent([](UniqueSocket& s) {
        ReadRequest(s.get());
        WaitReadable(s.get(), 500);
    });
    const RefusingPort refused;
    const auto round = [&] {
        std::string reply;
        EXPECT_EQ(HttpPost(accepting.Host().c_str(), "stats", "{  }"), kHttpOk);
        EXPECT_EQ(HttpPost(rejecting.Host().c_str(), "stats", "{  }"), kHttpNoSuccess);
        EXPECT_EQ(HttpPost(refused.Host().c_str(), "stats", "{  }"), kHttpConnectFailed);
        EXPECT_EQ(HttpPost(kUnresolvableHost.c_str(), "stats", "{  }"), kHttpResolveFailed);
        EXPECT_EQ(HttpPostWithReply(silent.Host().c_str(), "", "", reply, {1000, 50, 1000}), kHttpNoSuccess);
    };
    round();  // the first exchange loads what Winsock keeps for the process
    const std::size_t before = OwnHandleCount();
    // Each round leaves an exchange in five different ways. One handle lost on just one of them
    // adds 20 over these rounds, while the check allows 5.
    for (int i = 0; i < 20; ++i) round();
    const std::size_t after = OwnHandleCount();
    EXPECT_LE(after, before + 5) << "a socket or other handle left open per exchange";
}

TEST(HttpPost, PairsEveryWinsockStartWithOneCleanup)
{
    // Our own start, held across the exchanges: a surplus cleanup would take it away,
    // a missing one would leave one behind.
    WSADATA data;
    // Winsock counts starts and cleanups for the whole process: this start makes the count one,
    // and the exchanges must leave it at one.
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    // The lookup helper gives back its own start before it signals its answer, so a finished
    // lookup leaves the count as it was.
    EXPECT_EQ(HttpPost(kUnresolvableHost.c_str(), "stats", "{  }"), kHttpResolveFailed);
    {
        // The block ends the servers before the cleanups below are counted.
        LoopbackServer server([](UniqueSocket& s) { Respond(s.get(), "HTTP/1.0 200 OK\r\n\r\n"); });
        const RefusingPort refused;
        EXPECT_EQ(HttpPost(server.Host().c_str(), "stats", "{  }"), kHttpOk);
        EXPECT_EQ(HttpPost(refused.Host().c_str(), "", ""), kHttpConnectFailed);
    }
    EXPECT_EQ(WSACleanup(), 0) << "an exchange released Winsock once too often";
    // The first cleanup used up the test's own start, so this one must find none left; the error
    // code rules out another reason for failing.
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR) << "an exchange left Winsock started";
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}
