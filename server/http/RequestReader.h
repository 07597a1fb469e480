#pragma once
// Reads the requests of one connection in turn: waits for a request's first byte, reads
// its head, and, when its route takes one, its body (answering "Expect: 100-continue"
// first), each within the connection's time limits.
#include "HttpMessages.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <optional>

namespace beast = boost::beast;

class RequestReader {
public:
    enum class Outcome {
        Read,
        Closed,  // the client ended the connection (or it broke)
        TimedOut,  // the client took too long
        Malformed,  // not HTTP: answer 400 and close
        HeadTooLarge,  // answer 431 and close
        TooLarge,  // a body over the route's limit: answer 413 and close
    };

    // accepted: when the connection was accepted.
    RequestReader(beast::tcp_stream& stream, const HttpLimits& limits, std::chrono::steady_clock::time_point accepted)
        : stream_(stream), limits_(limits), deadline_(accepted + limits.requestTimeout)
    {}

    // Waits for the first byte of the next request. The first request of a connection
    // must be whole within the request timeout from the accept; a later one may be
    // waited for as long as the keep-alive timeout, and must then be whole within the
    // request timeout from its first byte. Closed or TimedOut when none comes.
    asio::awaitable<Outcome> Next(bool first);
    // Reads the head and fills what the request holds of it.
    asio::awaitable<Outcome> ReadHead(HttpRequest& request);
    // Reads the body, when the head announced one, up to limit bytes.
    asio::awaitable<Outcome> ReadBody(HttpRequest& request, std::size_t limit);

    // Of the head just read:
    unsigned Version() const { return version_; }
    bool KeepAlive() const { return keepAlive_; }
    bool HasBody() const { return contentLength_.value_or(0) > 0 || chunked_; }
    const std::optional<std::uint64_t>& ContentLength() const { return contentLength_; }

private:
    beast::tcp_stream& stream_;
    const HttpLimits& limits_;
    // By when the request being read must be whole.
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::steady_clock::time_point firstByte_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> head_;
    unsigned version_ = 11;
    bool keepAlive_ = false;
    bool chunked_ = false;
    bool expectsContinue_ = false;
    std::optional<std::uint64_t> contentLength_;
};
