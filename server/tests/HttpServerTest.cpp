// The HTTP server in this process, with routes of the test's own: what it does when a
// handler throws.
#include "TestHttp.h"
#include "http/HttpServer.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Runs an HttpServer inside the test process and looks at what a client sees when a handler fails.
// Route builds a GET-only route, and InProcessServer listens on a loopback port and runs one
// io_context on two threads. The test sends one request to each failing route on a connection of
// its own, then checks the answer, the end of the connection and the captured log. The failure
// callback may run on a server thread while the test's thread reads its counter, so that counter
// is atomic.
HttpRoute Route(const std::string& path, std::function<asio::awaitable<HttpResponse>(HttpRequest&)> handle)
{
    HttpRoute route;
    route.path = path;
    route.methods = {http::verb::get};
    route.handle = std::move(handle);
    return route;
}

// A server on a loopback port, on two threads, drained when the test ends.
class InProcessServer {
public:
    InProcessServer(std::vector<HttpRoute> routes, HttpEvents events)
        : server_(std::make_unique<HttpServer>(io_, std::move(routes), HttpLimits{}, std::move(events)))
    {
        // Port 0 lets the system pick a free port, and the endpoint returned tells which one it
        // was.
        port_ = server_->Listen(OpenListener(io_, {asio::ip::make_address("127.0.0.1"), 0})).port();
        server_->Start();
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~InProcessServer()
    {
        std::promise<void> drained;
        server_->Drain([&drained] { drained.set_value(); });
        // The threads go on running io_ until the server has reported itself drained.
        drained.get_future().wait();
        // Destroying a jthread joins it, so neither thread is still inside io_ when server_ and
        // io_ are destroyed.
        threads_.clear();
    }
    unsigned short Port() const { return port_; }

private:
    // Declared before server_, which is built on it, and so destroyed after it.
    asio::io_context io_;
    std::unique_ptr<HttpServer> server_;
    unsigned short port_ = 0;
    std::vector<std::jthread> threads_;
};

TEST(HttpServerFailures, AHandlerThatThrowsIsLoggedCountedAnswered500AndClosedGently)
{
    std::atomic<int> failed{0};
    HttpEvents events;
    events.failed = [&failed] { ++failed; };
    const std::vector<HttpRoute> routes = {
        Route("/at-once",
              [](HttpRequest&) -> asio::awaitable<HttpResponse> {
                  throw std::runtime_error("no answer at once");
                  // Never reached, but it makes the lambda a coroutine: the exception comes out
                  // when the awaitable is awaited, not from the call that creates it.
                  co_return HttpResponse{};
              }),
        Route("/later",
              [](HttpRequest&) -> asio::awaitable<HttpResponse> {
                  // The wait suspends the handler, so it throws after being resumed by the timer
                  // and not in its first run.
                  asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
                  co_await timer.async_wait(asio::use_awaitable);
                  throw std::runtime_error("no answer after a wait");
              }),
        Route("/anything",
              [](HttpRequest&) -> asio::awaitable<HttpResponse> {
                  // An int is no std::exception: a handler for that type alone would let it pass,
                  // and there is no what() to log.
                  throw 42;
                  co_return HttpResponse{};
              }),
        Route("/fine", [](HttpRequest&) -> asio::awaitable<HttpResponse> { co_return PlainResponse(200, "fine\n"); }),
    };
    const InProcessServer server(routes, events);
    const struct {
        std::string path;
        std::string logged;
    } cases[] = {
        {"/at-once", "the answer to GET /at-once failed: no answer at once; answered 500"},
        {"/later", "the answer to GET /later failed: no answer after a wait; answered 500"},
        {"/anything", "the answer to GET /anything failed: an exception of an unknown kind; answered 500"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        TestConnection connection(server.Port());
        // Kept alive as asked, but for the failure.
        connection.Send("GET " + c.path + " HTTP/1.1\r\nHost: h\r\n\r\n");
        const auto answer = connection.ReadAnswer(10s);
        const auto end = connection.WaitForEnd(10s);
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(answer) << c.path << "\n" << log;
        EXPECT_EQ(answer->status, 500) << c.path;
        EXPECT_NE(answer->head.find("Connection: close"), std::string::npos) << answer->head;
        EXPECT_EQ(end, TestConnection::End::Closed) << c.path;
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    // One for each case above.
    EXPECT_EQ(failed, 3);
    // The server goes on.
    EXPECT_EQ(Request(server.Port(), "GET", "/fine").status, 200);
}

}  // namespace
