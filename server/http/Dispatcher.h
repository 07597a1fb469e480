#pragma once
// Where a request goes: past the gate to its route, by path and method (a path may have a
// route for each method), with a body the
// route takes; and what it gets when it goes nowhere.
#include "HttpMessages.h"

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

class Dispatcher {
public:
    // failed: told of each handler that threw.
    Dispatcher(std::vector<HttpRoute> routes, HttpGate gate, std::function<void()> failed);

    // The route that answers the request, or the answer it gets at once: the gate's (a
    // 401, say), 404, 405, or 413 for a body declared over the route's limit.
    asio::awaitable<std::variant<const HttpRoute*, HttpResponse>>
    Route(HttpRequest& request, const std::optional<std::uint64_t>& contentLength) const;
    // The 413 for a body over the route's limit, told to the route.
    static HttpResponse TooLarge(const HttpRoute& route);
    // The route's answer; a handler that throws is logged and answered 500, and its
    // connection closed.
    asio::awaitable<HttpResponse> Handle(const HttpRoute& route, HttpRequest& request) const;

private:
    const std::vector<HttpRoute> routes_;
    const HttpGate gate_;
    const std::function<void()> failed_;
};
