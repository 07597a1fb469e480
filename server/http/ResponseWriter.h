#pragma once
// Writes an answer on a connection: its body from its text, or from its file.
#include "HttpMessages.h"

#include <boost/beast/core/tcp_stream.hpp>

namespace beast = boost::beast;

struct Framing {
    unsigned version = 11;  // 10 or 11, as the request's
    bool keepAlive = false;
    bool headOnly = false;  // an answer to HEAD: the length of the body, not the body
};

// Sends the answer within limit (an hour for a file: a download may be large and the
// studio's line slow, but never endless). The answer lets its body file go once it is
// open. Gives the write's error.
asio::awaitable<boost::system::error_code> WriteResponse(beast::tcp_stream& stream, HttpResponse& response,
                                                         const Framing& framing, std::chrono::milliseconds limit);
