/*
 * Takes HTTP requests off one connection, each in steps that must run in this order: Next waits
 * until a byte of it is buffered, ReadHead parses the head and copies it into the request,
 * ReadBody collects the body. One buffer serves all of them and carries what was read beyond a
 * request over to the next. The head's parser lives from ReadHead to ReadBody, which uses it up.
 * Failed reads and writes don't throw: each step turns them into an Outcome.
 */
#include "RequestReader.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <limits>

using boost::system::error_code;

namespace {

constexpr std::size_t kMaxHead = 16 * 1024;

const auto kAwait = asio::use_awaitable;

// Drops the empty lines that may come before a request (and the CR LF that follows the
// plug-in's body).
void SkipEmptyLines(beast::flat_buffer& buffer)
{
    // A flat_buffer keeps its readable bytes in one block, so they can be indexed. The pointer is
    // used only before consume.
    const auto data = buffer.data();
    const auto* bytes = static_cast<const char*>(data.data());
    std::size_t skip = 0;
    while (skip < data.size() && (bytes[skip] == '\r' || bytes[skip] == '\n')) ++skip;
    buffer.consume(skip);
}

// True for errors that mean the client went away, even in the middle of a head, as opposed to
// having sent something that can't be parsed.
bool Ended(const error_code& error)
{
    return error == http::error::end_of_stream || error == http::error::partial_message || error == asio::error::eof
        || error == asio::error::connection_reset;
}

}  // namespace

asio::awaitable<RequestReader::Outcome> RequestReader::Next(bool first)
{
    if (first) {
        stream_.expires_at(deadline_);
    } else {
        stream_.expires_after(limits_.keepAliveTimeout);
    }
    error_code error;
    // The last read may have brought in the start of this request already; then the loop below
    // doesn't run and nothing is awaited.
    SkipEmptyLines(buffer_);
    // The timer is not set again in here, so a client that sends nothing but empty lines still
    // runs into it.
    while (buffer_.size() == 0 && !error) {
        const std::size_t got =
            co_await stream_.async_read_some(buffer_.prepare(4096), asio::redirect_error(kAwait, error));
        buffer_.commit(got);
        SkipEmptyLines(buffer_);
    }
    if (!error) {
        firstByte_ = std::chrono::steady_clock::now();
        // The first request keeps the deadline counted from the accept, so waiting before its
        // first byte uses up its time.
        if (!first) deadline_ = firstByte_ + limits_.requestTimeout;
        co_return Outcome::Read;
    }
    // A client that said nothing at all in time on a new connection was slow; one that
    // sent no further request was merely done.
    co_return first&& error == beast::error::timeout ? Outcome::TimedOut : Outcome::Closed;
}

asio::awaitable<RequestReader::Outcome> RequestReader::ReadHead(HttpRequest& request)
{
    request.started = firstByte_;
    stream_.expires_at(deadline_);
    // A parser is good for one message, so each head gets a new one.
    head_.emplace();
    head_->header_limit(kMaxHead);
    // The route's limit is applied once the route is known (413, whatever the size); the
    // parser's own default (1 MiB) would make a large body a broken head. (No limit at all
    // is not an option: Boost 1.74 compares a length with an empty limit as larger.)
    head_->body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code error;
    co_await http::async_read_header(stream_, buffer_, *head_, asio::redirect_error(kAwait, error));
    if (error == beast::error::timeout) co_return Outcome::TimedOut;
    if (Ended(error)) co_return Outcome::Closed;
    if (error) co_return error == http::error::header_limit ? Outcome::HeadTooLarge : Outcome::Malformed;

    const auto& header = head_->get();
    const auto target = header.target();
    request.method = header.method();
    const auto question = target.find('?');
    request.path = std::string(target.substr(0, question));
    // Only the first question mark splits: "/a?b=1?c" gives the path "/a" and the query "b=1?c".
    // Without one, the path is the whole target.
    if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
    request.authorization = std::string(header[http::field::authorization]);
    request.host = std::string(header[http::field::host]);
    request.cookie = std::string(header[http::field::cookie]);
    request.origin = std::string(header[http::field::origin]);
    request.fetchSite = std::string(header["Sec-Fetch-Site"]);
    request.csrfToken = std::string(header["X-CSRF-Token"]);
    request.contentType = std::string(header[http::field::content_type]);
    request.forwardedFor = std::string(header["X-Forwarded-For"]);
    request.forwardedProto = std::string(header["X-Forwarded-Proto"]);
    error_code peerError;
    const auto peer = stream_.socket().remote_endpoint(peerError);
    if (!peerError) request.peer = peer.address().to_string();
    version_ = header.version() == 10 ? 10 : 11;
    keepAlive_ = header.keep_alive();
    chunked_ = head_->chunked();
    contentLength_ = head_->content_length() ? std::optional<std::uint64_t>(*head_->content_length()) : std::nullopt;
    expectsContinue_ = beast::iequals(header[http::field::expect], "100-continue");
    co_return Outcome::Read;
}

asio::awaitable<RequestReader::Outcome> RequestReader::ReadBody(HttpRequest& request, std::size_t limit)
{
    error_code error;
    // The same deadline as for the head: of a 10 s limit, a head that took 4 s leaves the body 6
    // s.
    stream_.expires_at(deadline_);
    // Such a client may hold its body back until it sees this interim answer, so it must go out
    // before the read.
    if (expectsContinue_) {
        http::response<http::empty_body> proceed{http::status::continue_, version_};
        co_await http::async_write(stream_, proceed, asio::redirect_error(kAwait, error));
        if (error) co_return Outcome::Closed;
    }
    // Goes on from the parsed head with a body type that stores text. head_ is moved from
    // afterwards, so this works once for each ReadHead.
    http::request_parser<http::string_body> full(std::move(*head_));
    full.body_limit(limit);
    co_await http::async_read(stream_, buffer_, full, asio::redirect_error(kAwait, error));
    if (error == http::error::body_limit) co_return Outcome::TooLarge;
    if (error == beast::error::timeout) co_return Outcome::TimedOut;
    // Everything else, a malformed chunk included, comes out as Closed.
    if (error) co_return Outcome::Closed;
    request.body = std::move(full.get().body());
    co_return Outcome::Read;
}
