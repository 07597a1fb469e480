/*
 * Builds an HTTP message from a response and writes it to the connection. The body is streamed
 * from the response's file when it has one, else taken from its text; both ways end in Send, which
 * adds the headers, starts the timer and writes. A failure to open the file or to write is
 * returned, not thrown.
 */
#include "ResponseWriter.h"

#include "Log.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

using boost::system::error_code;

namespace {

// Takes references, so message, response and framing must live until the write is over;
// WriteResponse awaits it while holding the message.
template <class Body> asio::awaitable<error_code> Send(beast::tcp_stream& stream, http::response<Body>& message,
                                                       const HttpResponse& response, const Framing& framing,
                                                       std::chrono::steady_clock::duration limit)
{
    message.set(http::field::content_type, response.contentType);
    // set replaces a field of the same name, so a Content-Type among these headers wins over the
    // one above.
    for (const auto& [name, value] : response.headers) message.set(name, value);
    message.keep_alive(framing.keepAlive);
    stream.expires_after(limit);
    error_code error;
    co_await http::async_write(stream, message, asio::redirect_error(asio::use_awaitable, error));
    co_return error;
}

}  // namespace

asio::awaitable<error_code> WriteResponse(beast::tcp_stream& stream, HttpResponse& response, const Framing& framing,
                                          std::chrono::milliseconds limit)
{
    const auto status = static_cast<http::status>(response.status);
    if (response.bodyFile) {
        http::response<http::file_body> message{status, framing.version};
        error_code error;
        message.body().open(response.bodyFile->Path().c_str(), beast::file_mode::scan, error);
        if (error) LogLine(LogLevel::Error, "cannot send " + response.bodyFile->Path() + ": " + error.message());
        // Open (or not): the name goes now, the content once sent.
        response.bodyFile.reset();
        // Nothing has been written at this point.
        if (error) co_return error;
        message.prepare_payload();
        auto sending = Send(stream, message, response, framing, std::chrono::hours(1));
        co_return co_await std::move(sending);
    }
    // A client that only looks for "200" anywhere in the head (the plug-in does) must not
    // find it in a length when the status is another.
    if (response.status != 200 && std::to_string(response.body.size()).find("200") != std::string::npos) {
        response.body += ' ';
    }
    http::response<http::string_body> message{status, framing.version};
    if (framing.headOnly) {
        // The length is set by hand because the message's own body stays empty: for a text of 512
        // bytes the head says 512 and nothing follows.
        message.content_length(response.body.size());
    } else {
        message.body() = std::move(response.body);
        // Counts the message's own body, so it must come after the move.
        message.prepare_payload();
    }
    auto sending = Send(stream, message, response, framing, limit);
    co_return co_await std::move(sending);
}
