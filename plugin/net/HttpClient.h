#pragma once
#include <string>

// Result codes of one POST exchange.
enum HttpResult : int {
    kHttpOk = 0,
    kHttpSocketFailed = -100,
    kHttpConnectFailed = -101,
    kHttpNoSuccess = -102,
    kHttpResolveFailed = -103,
};

// Bounds on the waits of one exchange, in milliseconds.
struct HttpTimeouts {
    unsigned connectMs = 10'000;
    unsigned ioMs = 30'000;     // each send or receive
    unsigned totalMs = 60'000;  // the whole exchange
};

// Posts body to host (an optional ":port" suffix selects the port) at path; 0 when the
// answer's head holds "200".
int HttpPost(const char* host, const char* path, const char* body);
int HttpPostWithReply(const char* host, const char* path, const char* body, std::string& reply,
                      const HttpTimeouts& timeouts = HttpTimeouts{});
