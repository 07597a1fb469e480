#pragma once
// An HTTP/1.0 and HTTP/1.1 server on Boost.Beast for a fixed set of routes. It holds each
// client to time limits, keeps a bounded number of connections, answers 413 before
// reading a body that is too large, and closes connections without losing the answer
// (see CloseGently). Drain() stops it the gentle way.
//
// GCC 12 destroys some temporaries of a co_await expression twice (a lambda with
// captures, an argument object): every co_await here awaits a named awaitable or an
// operation whose arguments are references or trivial values.
// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/verb.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace http = boost::beast::http;

struct HttpRequest {
    http::verb method;
    std::string path;  // the target without its query
    std::string query;  // what follows the '?', as sent
    std::string authorization;  // the Authorization header
    std::string body;
    std::chrono::steady_clock::time_point started;  // its first byte
};

struct HttpResponse {
    unsigned status = 200;
    std::string body;
    std::string contentType = "text/plain; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    // When set, the body is this file's content (sent from the file, whatever its size;
    // not for answers to HEAD); the file is removed once the answer is under way.
    std::string bodyFile;
};

// A plain-text answer with this status.
inline HttpResponse PlainResponse(unsigned status, std::string text)
{
    HttpResponse response;
    response.status = status;
    response.body = std::move(text);
    return response;
}

// Looks at every request before its route is sought: an answer here (a 401, say) is the
// request's answer.
using HttpGate = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

struct HttpRoute {
    std::string path;
    std::vector<http::verb> methods;
    std::size_t maxBody = 0;  // 0: the route takes no body
    // The request stays alive until the answer is made; the handler may take its body.
    std::function<asio::awaitable<HttpResponse>(HttpRequest&)> handle;
    // Called when a body over maxBody is refused with 413.
    std::function<void()> tooLarge;
    // Called after the answer went out, with the time since the request's first byte.
    std::function<void(std::chrono::steady_clock::duration)> answered;
};

struct HttpLimits {
    std::size_t maxConnections = 1024;
    std::chrono::milliseconds requestTimeout{5000};
    std::chrono::milliseconds keepAliveTimeout{15000};
    // How long a closing connection waits for the client's own close.
    std::chrono::milliseconds lingerTimeout{2000};
};

// Connection events for metrics.
struct HttpEvents {
    std::function<void()> opened;
    std::function<void()> closed;
    std::function<void()> timedOut;
};

class HttpServer {
public:
    HttpServer(asio::io_context& io, std::vector<HttpRoute> routes, HttpLimits limits, HttpEvents events,
               HttpGate gate = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens; throws boost::system::system_error. Returns the bound endpoint.
    asio::ip::tcp::endpoint Listen(const std::string& host, unsigned short port);
    void Start();
    // Stops accepting and closes idle connections; requests in flight are answered
    // (with Connection: close). drained is called once no connection is left.
    void Drain(std::function<void()> drained);

private:
    struct Connection;

    asio::awaitable<void> AcceptLoop();
    asio::awaitable<void> Serve(std::shared_ptr<Connection> connection);
    // Runs on the accept strand.
    void Closed(const std::shared_ptr<Connection>& connection);
    const HttpRoute* FindRoute(const std::string& path) const;

    asio::io_context& io_;
    const std::vector<HttpRoute> routes_;
    const HttpLimits limits_;
    const HttpEvents events_;
    const HttpGate gate_;
    std::atomic<bool> draining_{false};

    // On the accept strand only:
    asio::strand<asio::io_context::executor_type> strand_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer slotFreed_;
    std::set<std::shared_ptr<Connection>> connections_;
    std::function<void()> drained_;
};
