/*
 * Decides what answers a request, in steps the connection's loop takes in order: Admit asks the
 * gate, Route matches path and method and checks the declared length, and Handle runs the handler.
 * The members are const, and the pointers Route gives out point into routes_, so they are good for
 * as long as the Dispatcher lives.
 */
#include "Dispatcher.h"

#include "Log.h"

#include <algorithm>

namespace {

std::string AllowHeader(const std::vector<http::verb>& methods)
{
    std::string allow;
    for (const http::verb method : methods) {
        if (!allow.empty()) allow += ", ";
        allow += std::string(http::to_string(method));
    }
    return allow;
}

}  // namespace

Dispatcher::Dispatcher(std::vector<HttpRoute> routes, HttpGate gate, std::function<void()> failed)
    : routes_(std::move(routes)), gate_(std::move(gate)), failed_(std::move(failed))
{}

std::string Describe(const std::exception_ptr& failure)
{
    // Rethrowing is the way to get at what an exception_ptr holds.
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "an exception of an unknown kind";
    }
}

// Call it only when HasGate is true: calling an empty std::function throws std::bad_function_call.
asio::awaitable<std::optional<HttpResponse>> Dispatcher::Admit(HttpRequest& request) const
{
    auto asking = gate_(request);
    std::optional<HttpResponse> refused = co_await std::move(asking);
    co_return refused;
}

std::variant<const HttpRoute*, HttpResponse> Dispatcher::Route(const HttpRequest& request,
                                                               const std::optional<std::uint64_t>& contentLength) const
{
    // A path may have a route per method (a list to GET, an item to POST).
    std::vector<http::verb> allowed;
    const HttpRoute* route = nullptr;
    for (const HttpRoute& candidate : routes_) {
        if (candidate.path != request.path) continue;
        // Gathers the methods of each route with this path: none at all means 404, some but not
        // the one asked for means 405 with the list in Allow.
        allowed.insert(allowed.end(), candidate.methods.begin(), candidate.methods.end());
        if (std::find(candidate.methods.begin(), candidate.methods.end(), request.method) != candidate.methods.end()) {
            // The search goes on after a match, so of two routes with the same path and method the
            // later one wins.
            route = &candidate;
        }
    }
    if (allowed.empty()) return PlainResponse(404, "not found\n");
    if (route == nullptr) {
        HttpResponse response = PlainResponse(405, "method not allowed\n");
        response.headers.emplace_back("Allow", AllowHeader(allowed));
        return response;
    }
    // A body without a declared length passes here and meets the limit while it is read.
    if (route->maxBody > 0 && contentLength && *contentLength > route->maxBody) return TooLarge(*route);
    return route;
}

HttpResponse Dispatcher::TooLarge(const HttpRoute& route)
{
    if (route.tooLarge) route.tooLarge();
    return PlainResponse(413, "report too large\n");
}

asio::awaitable<HttpResponse> Dispatcher::Handle(const HttpRoute& route, HttpRequest& request) const
{
    std::exception_ptr failure;
    try {
        // The handler may throw when called or while awaited; both end in the 500 below.
        auto handling = route.handle(request);
        HttpResponse response = co_await std::move(handling);
        co_return response;
    } catch (...) {
        failure = std::current_exception();
    }
    LogLine(LogLevel::Error,
            "the answer to " + std::string(http::to_string(request.method)) + " " + request.path
                + " failed: " + Describe(failure) + "; answered 500");
    if (failed_) failed_();
    HttpResponse response = PlainResponse(500, "internal error\n");
    response.close = true;
    co_return response;
}
