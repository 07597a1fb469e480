#include "HttpServer.h"

#include "Log.h"
#include "RequestReader.h"
#include "ResponseWriter.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// A closing connection reads at most this much more from a client that goes on sending.
constexpr std::size_t kMaxLinger = 1024 * 1024;

const auto kAwait = asio::use_awaitable;

}  // namespace

struct HttpServer::Connection {
    explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
    beast::tcp_stream stream;
    const std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();
    // On the connection's strand only: waiting for a request's first byte; writing an
    // answer to the request at hand (or done with it); the HTTP version of that request.
    bool idle = true;
    bool answering = false;
    unsigned version = 11;
};

HttpServer::HttpServer(asio::io_context& io, std::vector<HttpRoute> routes, HttpLimits limits, HttpEvents events,
                       HttpGate gate)
    : io_(io), dispatcher_(std::move(routes), std::move(gate), events.failed), limits_(limits),
      events_(std::move(events)), strand_(asio::make_strand(io)), acceptor_(strand_), slotFreed_(strand_)
{}

HttpServer::~HttpServer() = default;

tcp::acceptor OpenListener(asio::io_context& io, const tcp::endpoint& endpoint)
{
    tcp::acceptor listener(io);
    listener.open(endpoint.protocol());
    listener.set_option(asio::socket_base::reuse_address(true));
    listener.bind(endpoint);
    listener.listen(asio::socket_base::max_listen_connections);
    return listener;
}

tcp::endpoint HttpServer::Listen(tcp::acceptor listener)
{
    const tcp::endpoint endpoint = listener.local_endpoint();
    // The accept loop and Drain use the acceptor on this server's strand.
    acceptor_.assign(endpoint.protocol(), listener.release());
    return endpoint;
}

void HttpServer::Start()
{
    asio::co_spawn(strand_, AcceptLoop(), asio::detached);
}

void HttpServer::Drain(std::function<void()> drained)
{
    asio::post(strand_, [this, drained = std::move(drained)]() mutable {
        draining_ = true;
        drained_ = std::move(drained);
        error_code ignored;
        acceptor_.close(ignored);
        slotFreed_.cancel();
        for (const auto& connection : connections_) {
            asio::post(connection->stream.get_executor(), [connection] {
                if (connection->idle) connection->stream.cancel();
            });
        }
        if (connections_.empty() && drained_) std::exchange(drained_, nullptr)();
    });
}

void HttpServer::Closed(const std::shared_ptr<Connection>& connection)
{
    connections_.erase(connection);
    if (events_.closed) events_.closed();
    slotFreed_.cancel();
    if (draining_ && connections_.empty() && drained_) std::exchange(drained_, nullptr)();
}

asio::awaitable<void> HttpServer::AcceptLoop()
{
    for (;;) {
        // At the limit, further clients wait in the listen queue until a slot frees.
        while (connections_.size() >= limits_.maxConnections && !draining_) {
            slotFreed_.expires_at(asio::steady_timer::time_point::max());
            error_code ignored;
            co_await slotFreed_.async_wait(asio::redirect_error(kAwait, ignored));
        }
        if (draining_) co_return;
        error_code error;
        const auto connectionStrand = asio::make_strand(io_);
        tcp::socket socket = co_await acceptor_.async_accept(connectionStrand, asio::redirect_error(kAwait, error));
        if (error == asio::error::operation_aborted || draining_ || !acceptor_.is_open()) co_return;
        if (error) {
            // Out of file descriptors, say: wait a little rather than spin, and say so
            // once a second rather than at every try.
            ++refusals_;
            const auto now = std::chrono::steady_clock::now();
            if (now - refusalLogged_ >= std::chrono::seconds(1)) {
                const std::string more =
                    refusals_ > 1 ? " (" + std::to_string(refusals_ - 1) + " more since the last such line)" : "";
                LogLine(LogLevel::Error, "cannot accept a connection: " + error.message() + more);
                refusalLogged_ = now;
                refusals_ = 0;
            }
            slotFreed_.expires_after(std::chrono::milliseconds(100));
            co_await slotFreed_.async_wait(asio::redirect_error(kAwait, error));
            continue;
        }
        auto connection = std::make_shared<Connection>(std::move(socket));
        connections_.insert(connection);
        if (events_.opened) events_.opened();
        asio::co_spawn(connection->stream.get_executor(), Serve(connection),
                       [this, connection](std::exception_ptr failure) {
                           // Serve answers what throws inside; this is what threw while it did.
                           if (failure) {
                               LogLine(LogLevel::Error, "a connection failed as it closed: " + Describe(failure));
                               if (events_.failed) events_.failed();
                           }
                           asio::post(strand_, [this, connection] { Closed(connection); });
                       });
    }
}

namespace {

// Ends a connection so that the client reads the whole answer. Closing a socket that
// still holds unread bytes makes the kernel send a reset, and a reset can destroy the
// answer before the client reads it; the plug-in, for one, sends two bytes after the
// body that no length covers. So: send our end of the stream, read until the client
// closes (or a short while passes), then close.
asio::awaitable<void> CloseGently(beast::tcp_stream& stream, std::chrono::milliseconds linger)
{
    error_code error;
    stream.socket().shutdown(tcp::socket::shutdown_send, error);
    stream.expires_after(linger);
    char scratch[4096];
    std::size_t total = 0;
    while (!error && total < kMaxLinger) {
        total += co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(kAwait, error));
    }
    stream.socket().close(error);
}

}  // namespace

asio::awaitable<void> HttpServer::Serve(std::shared_ptr<Connection> connection)
{
    std::exception_ptr failure;
    try {
        auto serving = ServeRequests(*connection);
        co_await std::move(serving);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        LogLine(LogLevel::Error, "a connection failed: " + Describe(failure));
        if (events_.failed) events_.failed();
        if (!connection->answering) {
            HttpResponse response = PlainResponse(500, "internal error\n");
            auto writing = WriteResponse(connection->stream, response, Framing{connection->version, false, false},
                                         limits_.requestTimeout);
            co_await std::move(writing);
        }
    }
    auto closing = CloseGently(connection->stream, limits_.lingerTimeout);
    co_await std::move(closing);
}

asio::awaitable<void> HttpServer::ServeRequests(Connection& connection)
{
    using Outcome = RequestReader::Outcome;
    beast::tcp_stream& stream = connection.stream;
    RequestReader reader(stream, limits_, connection.accepted);
    bool timedOut = false;
    for (bool first = true; !draining_; first = false) {
        connection.idle = true;
        connection.answering = false;
        auto waiting = reader.Next(first);
        const Outcome arrived = co_await std::move(waiting);
        connection.idle = false;
        if (arrived != Outcome::Read) {
            timedOut = arrived == Outcome::TimedOut;
            break;
        }

        HttpRequest request;
        auto heading = reader.ReadHead(request);
        const Outcome head = co_await std::move(heading);
        connection.version = reader.Version();
        if (head == Outcome::TimedOut) timedOut = true;
        if (head == Outcome::TimedOut || head == Outcome::Closed) break;
        bool keepAlive = head == Outcome::Read && reader.KeepAlive() && !draining_;
        const HttpRoute* route = nullptr;
        HttpResponse response;
        if (head != Outcome::Read) {
            response = PlainResponse(head == Outcome::HeadTooLarge ? 431 : 400, "bad request\n");
        } else {
            std::optional<HttpResponse> refused;
            if (dispatcher_.HasGate()) {
                auto admitting = dispatcher_.Admit(request);
                refused = co_await std::move(admitting);
            }
            if (refused) {
                response = std::move(*refused);
            } else if (auto routed = dispatcher_.Route(request, reader.ContentLength());
                       std::holds_alternative<HttpResponse>(routed)) {
                response = std::move(std::get<HttpResponse>(routed));
            } else {
                route = std::get<const HttpRoute*>(routed);
            }
        }
        if (route != nullptr && route->maxBody > 0) {
            auto reading = reader.ReadBody(request, route->maxBody);
            const Outcome body = co_await std::move(reading);
            if (body == Outcome::TimedOut) timedOut = true;
            if (body == Outcome::TimedOut || body == Outcome::Closed) break;
            if (body == Outcome::TooLarge) {
                response = Dispatcher::TooLarge(*route);
                route = nullptr;
            }
        }
        // A body nobody read leaves the stream out of step: close after answering.
        if (reader.HasBody() && (route == nullptr || route->maxBody == 0)) keepAlive = false;

        if (route != nullptr) {
            stream.expires_never();
            auto handling = dispatcher_.Handle(*route, request);
            response = co_await std::move(handling);
            // The handler may have taken long: the server may be stopping by now.
            keepAlive = keepAlive && !draining_;
        }
        keepAlive = keepAlive && !response.close;
        const Framing framing{reader.Version(), keepAlive, route != nullptr && request.method == http::verb::head};
        connection.answering = true;
        auto writing = WriteResponse(stream, response, framing, limits_.requestTimeout);
        if (co_await std::move(writing)) break;
        if (route != nullptr && route->answered) route->answered(std::chrono::steady_clock::now() - request.started);
        if (!keepAlive) break;
    }
    if (timedOut && events_.timedOut) events_.timedOut();
}
