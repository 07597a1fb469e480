#pragma once
// An HTTP/1.0 and HTTP/1.1 server on Boost.Beast for a fixed set of routes. It keeps a
// bounded number of connections, and serves each in turn: reads a request
// (RequestReader), finds its answer (Dispatcher), writes it (ResponseWriter), and closes
// without losing the answer (see CloseGently). Drain() stops it the gentle way.
#include "Dispatcher.h"
#include "HttpMessages.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

// A socket bound to endpoint and listening: clients are queued until a server takes it
// over and accepts. Throws boost::system::system_error.
asio::ip::tcp::acceptor OpenListener(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint);

class HttpServer {
public:
    HttpServer(asio::io_context& io, std::vector<HttpRoute> routes, HttpLimits limits, HttpEvents events,
               HttpGate gate = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Takes over a listener (OpenListener) to accept on once started. Returns its endpoint.
    asio::ip::tcp::endpoint Listen(asio::ip::tcp::acceptor listener);
    void Start();
    // Stops accepting and closes idle connections; requests in flight are answered
    // (with Connection: close). drained is called once no connection is left.
    void Drain(std::function<void()> drained);

private:
    struct Connection;

    asio::awaitable<void> AcceptLoop();
    // Serves the connection's requests, then closes it gently; what throws meanwhile is
    // logged, counted and, when no answer had begun, answered 500.
    asio::awaitable<void> Serve(std::shared_ptr<Connection> connection);
    asio::awaitable<void> ServeRequests(Connection& connection);
    // Runs on the accept strand.
    void Closed(const std::shared_ptr<Connection>& connection);

    asio::io_context& io_;
    const Dispatcher dispatcher_;
    const HttpLimits limits_;
    const HttpEvents events_;
    std::atomic<bool> draining_{false};

    // On the accept strand only:
    asio::strand<asio::io_context::executor_type> strand_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer slotFreed_;
    std::set<std::shared_ptr<Connection>> connections_;
    std::function<void()> drained_;
    // Refused accepts are logged at most once a second.
    std::chrono::steady_clock::time_point refusalLogged_;
    std::size_t refusals_ = 0;
};
