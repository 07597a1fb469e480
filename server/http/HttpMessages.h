#pragma once
// What the HTTP server and the services behind it hand each other: a request as a route
// sees it, its answer, and the routes themselves.
//
// GCC 12 destroys some temporaries of a co_await expression twice (a lambda with
// captures, an argument object): every co_await in the server awaits a named awaitable or
// an operation whose arguments are references or trivial values.
// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include "BodyFile.h"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include <any>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace http = boost::beast::http;

struct HttpRequest {
    http::verb method = http::verb::unknown;
    std::string path;  // the target without its query
    std::string query;  // what follows the '?', as sent
    std::string authorization;  // the Authorization header
    // Headers that say where a request comes from, for the dashboard's sign-in and its
    // check of cross-site requests; as sent (empty when missing).
    std::string host;
    std::string cookie;
    std::string origin;
    std::string fetchSite;  // Sec-Fetch-Site
    std::string csrfToken;  // X-CSRF-Token
    std::string contentType;
    std::string forwardedFor;  // X-Forwarded-For
    std::string forwardedProto;  // X-Forwarded-Proto
    std::string peer;  // the client's address, as the connection has it
    std::string body;
    std::chrono::steady_clock::time_point started;  // its first byte
    // What the gate learned of who asks, for the route (the dashboard keeps its Caller).
    std::any caller;
};

struct HttpResponse {
    unsigned status = 200;
    std::string body;
    std::string contentType = "text/plain; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    // When set, the body is this file's content (not for answers to HEAD).
    std::shared_ptr<BodyFile> bodyFile;
    // The connection ends after this answer.
    bool close = false;
};

// A plain-text answer with this status.
inline HttpResponse PlainResponse(unsigned status, std::string text)
{
    HttpResponse response;
    response.status = status;
    response.body = std::move(text);
    return response;
}

// Looks at every request before its route is sought, and may wait for what it asks (a
// database): an answer here (a 401, say) is the request's answer; it may note what it
// learned in the request's caller.
using HttpGate = std::function<asio::awaitable<std::optional<HttpResponse>>(HttpRequest&)>;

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
    // By when a request must be whole: from the accept for a connection's first request,
    // from its first byte for a later one.
    std::chrono::milliseconds requestTimeout{5000};
    // How long a connection may wait for its next request after an answer.
    std::chrono::milliseconds keepAliveTimeout{15000};
    // How long a closing connection waits for the client's own close.
    std::chrono::milliseconds lingerTimeout{2000};
};

// Connection events for metrics.
struct HttpEvents {
    std::function<void()> opened;
    std::function<void()> closed;
    std::function<void()> timedOut;
    // A request's handler, or the connection's loop, threw (it has been logged).
    std::function<void()> failed;
};

// What an exception says, for a log line.
std::string Describe(const std::exception_ptr& failure);
