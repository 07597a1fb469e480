#pragma once
// Reads one HTTP request (head and Content-Length body) from a connected socket.
#include <winsock2.h>

#include <cstddef>
#include <string>

struct HttpRequest {
    std::string method;
    std::string target;
    std::string requestLine;
    std::string body;
};

enum class ReadOutcome {
    Complete,
    Closed,  // the peer went away or fell silent
    BadRequest,  // 400
    LengthRequired,  // 411: a POST must say how long its body is
    TooLarge,  // 413
};

constexpr std::size_t kMaxHead = 16 * 1024;
constexpr std::size_t kMaxBody = 1024 * 1024;

ReadOutcome ReadRequest(SOCKET connection, HttpRequest& request);
