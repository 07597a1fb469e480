#pragma once
// Where a request goes: past the gate to its route, by path and method (a path may have a
// route for each method), with a body the route takes; and what it gets when it goes
// nowhere.
#include "HttpMessages.h"

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

class Dispatcher {
public:
    // failed: told of each handler that threw.
    Dispatcher(std::vector<HttpRoute> routes, HttpGate gate, std::function<void()> failed);

    // The gate's answer when it refuses the request (nothing without a gate: the players'
    // port has none, and its requests never wait here).
    bool HasGate() const { return static_cast<bool>(gate_); }
    asio::awaitable<std::optional<HttpResponse>> Admit(HttpRequest& request) const;
    // The route that answers an admitted request, or the answer it gets at once: 404, 405,
    // or 413 for a body declared over the route's limit.
    std::variant<const HttpRoute*, HttpResponse> Route(const HttpRequest& request,
                                                       const std::optional<std::uint64_t>& contentLength) const;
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
