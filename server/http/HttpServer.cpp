#include "HttpServer.h"

#include "Log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <filesystem>

namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kMaxHead = 16 * 1024;
// A closing connection reads at most this much more from a client that goes on sending.
constexpr std::size_t kMaxLinger = 1024 * 1024;

const auto kAwait = asio::use_awaitable;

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

struct HttpServer::Connection {
    explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
    beast::tcp_stream stream;
    // Waiting for a request's first byte (on the connection's strand only).
    bool idle = true;
};

HttpServer::HttpServer(asio::io_context& io, std::vector<HttpRoute> routes, HttpLimits limits, HttpEvents events,
                       HttpGate gate)
    : io_(io), routes_(std::move(routes)), limits_(limits), events_(std::move(events)), gate_(std::move(gate)),
      strand_(asio::make_strand(io)), acceptor_(strand_), slotFreed_(strand_)
{}

HttpServer::~HttpServer() = default;

tcp::endpoint HttpServer::Listen(const std::string& host, unsigned short port)
{
    const tcp::endpoint endpoint(asio::ip::make_address(host), port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    return acceptor_.local_endpoint();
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
            // Out of file descriptors, say: wait a little rather than spin.
            LogLine(LogLevel::Error, "cannot accept a connection: " + error.message());
            slotFreed_.expires_after(std::chrono::milliseconds(100));
            co_await slotFreed_.async_wait(asio::redirect_error(kAwait, error));
            continue;
        }
        auto connection = std::make_shared<Connection>(std::move(socket));
        connections_.insert(connection);
        if (events_.opened) events_.opened();
        asio::co_spawn(connection->stream.get_executor(), Serve(connection), [this, connection](std::exception_ptr) {
            asio::post(strand_, [this, connection] { Closed(connection); });
        });
    }
}

const HttpRoute* HttpServer::FindRoute(const std::string& path) const
{
    for (const HttpRoute& route : routes_) {
        if (route.path == path) return &route;
    }
    return nullptr;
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

// Drops the empty lines that may come before a request (and the CR LF that follows the
// plug-in's body).
void SkipEmptyLines(beast::flat_buffer& buffer)
{
    const auto data = buffer.data();
    const auto* bytes = static_cast<const char*>(data.data());
    std::size_t skip = 0;
    while (skip < data.size() && (bytes[skip] == '\r' || bytes[skip] == '\n')) ++skip;
    buffer.consume(skip);
}

}  // namespace

asio::awaitable<void> HttpServer::Serve(std::shared_ptr<Connection> connection)
{
    beast::tcp_stream& stream = connection->stream;
    beast::flat_buffer buffer;
    bool first = true;
    bool timedOut = false;
    for (;;) {
        // Wait for the first byte of the next request.
        if (draining_) break;
        connection->idle = true;
        stream.expires_after(first ? limits_.requestTimeout : limits_.keepAliveTimeout);
        error_code error;
        SkipEmptyLines(buffer);
        while (buffer.size() == 0 && !error) {
            const std::size_t got =
                co_await stream.async_read_some(buffer.prepare(4096), asio::redirect_error(kAwait, error));
            buffer.commit(got);
            SkipEmptyLines(buffer);
        }
        connection->idle = false;
        if (error) {
            // A client that said nothing at all in time on a new connection was slow.
            timedOut = first && error == beast::error::timeout;
            break;
        }

        HttpRequest request;
        request.started = std::chrono::steady_clock::now();
        stream.expires_after(limits_.requestTimeout);
        http::request_parser<http::empty_body> head;
        head.header_limit(kMaxHead);
        co_await http::async_read_header(stream, buffer, head, asio::redirect_error(kAwait, error));
        if (error == beast::error::timeout) {
            timedOut = true;
            break;
        }
        if (error == http::error::end_of_stream || error == http::error::partial_message || error == asio::error::eof
            || error == asio::error::connection_reset) {
            break;
        }

        // What the answer needs of the head, taken before the parser moves on.
        const auto& header = head.get();
        const auto target = header.target();
        request.method = header.method();
        const auto question = target.find('?');
        request.path = std::string(target.substr(0, question));
        if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
        request.authorization = std::string(header[http::field::authorization]);
        const unsigned version = header.version() == 10 ? 10 : 11;
        const HttpRoute* route = error ? nullptr : FindRoute(request.path);
        const bool hasBody = head.content_length().value_or(0) > 0 || head.chunked();
        bool keepAlive = !error && header.keep_alive() && !draining_;
        HttpResponse response;
        bool handled = false;
        std::optional<HttpResponse> refused;
        if (!error && gate_) refused = gate_(request);

        if (error) {
            response = PlainResponse(error == http::error::header_limit ? 431 : 400, "bad request\n");
        } else if (refused) {
            response = std::move(*refused);
        } else if (route == nullptr) {
            response = PlainResponse(404, "not found\n");
        } else if (std::find(route->methods.begin(), route->methods.end(), request.method) == route->methods.end()) {
            response = PlainResponse(405, "method not allowed\n");
            response.headers.emplace_back("Allow", AllowHeader(route->methods));
        } else if (route->maxBody > 0 && head.content_length() && *head.content_length() > route->maxBody) {
            if (route->tooLarge) route->tooLarge();
            response = PlainResponse(413, "report too large\n");
            keepAlive = false;
        } else if (route->maxBody == 0) {
            handled = true;
        } else {
            if (beast::iequals(header[http::field::expect], "100-continue")) {
                http::response<http::empty_body> proceed{http::status::continue_, version};
                co_await http::async_write(stream, proceed, asio::redirect_error(kAwait, error));
                if (error) break;
            }
            http::request_parser<http::string_body> full(std::move(head));
            full.body_limit(route->maxBody);
            co_await http::async_read(stream, buffer, full, asio::redirect_error(kAwait, error));
            if (error == http::error::body_limit) {
                if (route->tooLarge) route->tooLarge();
                response = PlainResponse(413, "report too large\n");
                keepAlive = false;
            } else if (error == beast::error::timeout) {
                timedOut = true;
                break;
            } else if (error) {
                break;
            } else {
                request.body = std::move(full.get().body());
                handled = true;
            }
        }
        // A body nobody read leaves the stream out of step: close after answering.
        if (!handled && hasBody) keepAlive = false;
        if (handled && route->maxBody == 0 && hasBody) keepAlive = false;

        if (handled) {
            stream.expires_never();
            auto handling = route->handle(request);
            response = co_await std::move(handling);
            // The handler may have taken long: the server may be stopping by now.
            keepAlive = keepAlive && !draining_;
        }

        if (!response.bodyFile.empty()) {
            http::response<http::file_body> answer{static_cast<http::status>(response.status), version};
            answer.set(http::field::content_type, response.contentType);
            for (const auto& [name, value] : response.headers) answer.set(name, value);
            answer.keep_alive(keepAlive);
            answer.body().open(response.bodyFile.c_str(), beast::file_mode::scan, error);
            std::error_code removal;
            std::filesystem::remove(response.bodyFile, removal);
            if (error) {
                LogLine(LogLevel::Error, "cannot send " + response.bodyFile + ": " + error.message());
                break;
            }
            answer.prepare_payload();
            // A download may be large and the studio's line slow, but never endless.
            stream.expires_after(std::chrono::hours(1));
            co_await http::async_write(stream, answer, asio::redirect_error(kAwait, error));
            if (error) break;
            if (!keepAlive) break;
            first = false;
            continue;
        }
        http::response<http::string_body> answer{static_cast<http::status>(response.status), version};
        answer.set(http::field::content_type, response.contentType);
        for (const auto& [name, value] : response.headers) answer.set(name, value);
        // A client that only looks for "200" anywhere in the head (the plug-in does) must
        // not find it in a length when the status is another.
        if (response.status != 200 && std::to_string(response.body.size()).find("200") != std::string::npos) {
            response.body += ' ';
        }
        answer.keep_alive(keepAlive);
        if (handled && request.method == http::verb::head) {
            answer.content_length(response.body.size());
        } else {
            answer.body() = std::move(response.body);
            answer.prepare_payload();
        }
        stream.expires_after(limits_.requestTimeout);
        co_await http::async_write(stream, answer, asio::redirect_error(kAwait, error));
        if (error) break;
        if (handled && route->answered) route->answered(std::chrono::steady_clock::now() - request.started);
        if (!keepAlive) break;
        first = false;
    }
    if (timedOut && events_.timedOut) events_.timedOut();
    auto closing = CloseGently(stream, limits_.lingerTimeout);
    co_await std::move(closing);
}
