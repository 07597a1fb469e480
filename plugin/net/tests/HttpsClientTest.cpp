// The HTTPS client against a real TLS server on loopback: the TLS front beside the test
// (tools/with-tls-front) passes decrypted requests on to the test's own servers and
// keeps a journal of every connection, so that what crossed the wire can be checked.
#include "HttpsClient.h"
#include "LoopbackPeer.h"
#include "LoopbackServer.h"
#include "RequestReader.h"
#include "ServerSteps.h"
#include "TlsFront.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::chrono::milliseconds Since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Uses the name localhost and not an address, because the client checks the certificate against
// the host text it is given.
std::string FrontHost(const char* listener)
{
    return "localhost:" + std::to_string(TlsFront::Port(listener));
}

// The path tells the front which local port gets the decrypted request: port 5000 and "stats" give
// "relay/5000/stats", and the backend then sees only "/stats".
std::string RelayPath(std::uint16_t backendPort, const std::string& path)
{
    return "relay/" + std::to_string(backendPort) + "/" + path;
}

// The head lines of a request, without the request line.
std::vector<std::string> HeadLines(const std::string& text)
{
    // Needs a whole head, ended by an empty line. In "POST / HTTP/1.1\r\nA: 1\r\n\r\n" end is 21
    // and at starts at 17; "A: 1" is taken, at moves to 23 and the loop stops. Without header
    // lines at starts beyond end and the list stays empty.
    std::vector<std::string> lines;
    const std::size_t end = text.find("\r\n\r\n");
    std::size_t at = text.find("\r\n") + 2;
    while (at < end) {
        const std::size_t next = text.find("\r\n", at);
        lines.push_back(text.substr(at, next - at));
        at = next + 2;
    }
    return lines;
}

class HttpsPostTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (!TlsFront::Available()) GTEST_SKIP() << "needs tools/with-tls-front";
    }
    // Set when the fixture object is built, before SetUp can skip the test, so it has to ask for
    // the front itself.
    std::unique_ptr<TrustedTestRoot> root = TlsFront::Available() ? std::make_unique<TrustedTestRoot>() : nullptr;
};

}  // namespace

TEST_F(HttpsPostTest, PostsTheBodyOverTlsToTheExplicitPort)
{
    struct Case {
        const char* name;
        std::string body;
    };
    // The lone byte E9 is not valid UTF-8 and must arrive unchanged. A TLS record carries at most
    // 16384 bytes of content, so 100,000 bytes need at least seven.
    const Case cases[] = {
        {"report", "{ \"capitulo\": \"2\", \"message\": \"caf\xE9 \\\"x\\\"\" }"},
        {"empty", ""},
        {"larger than a TLS record", std::string(100'000, 'z')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<ReceivedRequest> captured;
        LoopbackServer backend([&](UniqueSocket& s) {
            // Bounds the read, so that a request that stalls cannot hold the backend's handler for
            // good.
            SetReceiveTimeout(s.get(), 10s);
            ReceivedRequest request;
            ReadHttpRequest(s.get(), request);
            SendText(s.get(), "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
            CloseGently(s.get());
            captured.set_value(std::move(request));
        });
        const std::size_t journalBefore = TlsFront::Journal().size();
        const std::string host = FrontHost("good");
        EXPECT_EQ(HttpsPost(host.c_str(), RelayPath(backend.Port(), "stats/send?x=1").c_str(), c.body.c_str()),
                  kHttpOk)
            << TlsFront::Describe(TlsFront::JournalAfter(journalBefore), journalBefore);
        auto future = captured.get_future();
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
        const ReceivedRequest request = future.get();
        EXPECT_EQ(request.requestLine, "POST /stats/send?x=1 HTTP/1.1");
        EXPECT_EQ(request.body, c.body);
        const std::vector<std::string> lines = HeadLines(request.text);
        // Looked up one by one and in no fixed order, so further lines in the head do not fail the
        // test.
        const std::vector<std::string> expectedLines = {
            "Accept: */*", "User-Agent: Mozilla/4.0", "Accept-Language: en-us",
            "Content-Length: " + std::to_string(c.body.size()), "Host: " + host};
        for (const std::string& expected : expectedLines) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
        }
        // The result still includes the entries from before, as the size check shows, so the new
        // connection is the last one.
        const auto journal = TlsFront::JournalAfter(journalBefore);
        ASSERT_EQ(journal.size(), journalBefore + 1) << "one connection";
        EXPECT_EQ(Member(journal.back(), "listener"), "good");
        // 16 is the hexadecimal content type of a TLS handshake record; a clear-text POST would
        // start with 50, the letter P.
        EXPECT_EQ(Member(journal.back(), "first"), "16") << "a TLS handshake first";
        EXPECT_EQ(Member(journal.back(), "tls"), "ok");
    }
}

// Nothing goes out but the handshake: no request reaches the server, none goes out in
// clear text on the same port (the journal's first byte) or on port 80.
TEST_F(HttpsPostTest, SendsNothingToAServerItCannotTrust)
{
    for (const char* listener : {"untrusted", "wrongname", "expired"}) {
        SCOPED_TRACE(listener);
        // This backend would answer a request with success, so a post that got through would show
        // in the code as well as in the count of accepted connections.
        LoopbackPeer backend(Answer::Ok, 1);
        const std::size_t journalBefore = TlsFront::Journal().size();
        const std::string host = FrontHost(listener);
        EXPECT_EQ(HttpsPost(host.c_str(), RelayPath(backend.Port(), "stats").c_str(), "{ \"secret\": \"1\" }"),
                  kHttpConnectFailed);
        const auto journal = TlsFront::JournalAfter(journalBefore);
        Sleep(300);  // a fallback would come at once
        const auto settled = TlsFront::Journal();
        // Without at least one new entry the loop below would check nothing and pass. More than
        // one is allowed, as long as each stays on this listener and stops at the handshake.
        ASSERT_GT(settled.size(), journalBefore);
        for (std::size_t i = journalBefore; i < settled.size(); ++i) {
            EXPECT_EQ(Member(settled[i], "listener"), listener) << "a connection elsewhere, port 80 included";
            EXPECT_EQ(Member(settled[i], "first"), "16");
            EXPECT_EQ(Member(settled[i], "decrypted"), "0") << "request bytes after a refused certificate";
        }
        EXPECT_EQ(backend.Accepted(), 0u);
    }
    // Without that watch the journal cannot show a connection to port 80, so the run says so
    // instead of failing.
    if (!TlsFront::WatchesPort80()) std::printf("note: port 80 was not watched (taken, or no privilege)\n");
}

TEST_F(HttpsPostTest, EndsWithinItsLimits)
{
    LoopbackPeer silent(Answer::Never, 2);
    LoopbackPeer endless(Answer::EndlessBody, 2);
    struct Case {
        const char* name;
        std::string host;
        std::string path;
        HttpTimeouts timeouts;
        int code;
        std::chrono::milliseconds atLeast;
    };
    // The handshake counts as part of connecting, so the same 500 ms wait gives kHttpConnectFailed
    // before it and kHttpNoSuccess after the request. The endless body still gives kHttpOk,
    // because the status has arrived by then. The upper bounds, 2500 and 3500 ms, stay below the
    // 5000 ms of the limit that must not act.
    const Case cases[] = {
        // Accepts and never answers the handshake: the wait for the answer runs out.
        {"silent before the handshake", silent.Host(), "stats", {1000, 500, 5000}, kHttpConnectFailed, 500ms},
        {"silent after the request",
         FrontHost("good"),
         RelayPath(silent.Port(), "stats"),
         {1000, 500, 5000},
         kHttpNoSuccess,
         500ms},
        // Every read is quick: only the limit on the whole exchange ends it.
        {"endless body", FrontHost("good"), RelayPath(endless.Port(), "stats"), {1000, 5000, 1500}, kHttpOk, 1500ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t journalBefore = TlsFront::Journal().size();
        const auto start = Clock::now();
        const int code = HttpsPost(c.host.c_str(), c.path.c_str(), "{  }", c.timeouts);
        const auto took = Since(start);
        EXPECT_EQ(code, c.code) << TlsFront::Describe(TlsFront::Journal(), journalBefore);
        EXPECT_GE(took, c.atLeast - 50ms);
        EXPECT_LT(took, c.atLeast + 2000ms);
    }
    // Comes after the loop, since the silence has to last through the cases that use this peer.
    silent.LetGo();
}
