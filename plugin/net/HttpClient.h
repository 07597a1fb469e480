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

// Bounds on the waits of one exchange, in milliseconds. Only a test build of the plug-in
// (tests/soak) defines shorter ones, so that its fault runs need not wait for minutes.
#ifndef TALLYHOOK_HTTP_CONNECT_MS
#define TALLYHOOK_HTTP_CONNECT_MS 10'000
#endif
#ifndef TALLYHOOK_HTTP_IO_MS
#define TALLYHOOK_HTTP_IO_MS 30'000
#endif
#ifndef TALLYHOOK_HTTP_TOTAL_MS
#define TALLYHOOK_HTTP_TOTAL_MS 60'000
#endif
struct HttpTimeouts {
    unsigned connectMs = TALLYHOOK_HTTP_CONNECT_MS;
    unsigned ioMs = TALLYHOOK_HTTP_IO_MS;  // each send or receive
    unsigned totalMs = TALLYHOOK_HTTP_TOTAL_MS;  // the whole exchange
};

// Posts body to host (an optional ":port" suffix selects the port) at path; 0 when the
// answer's head holds "200".
int HttpPost(const char* host, const char* path, const char* body);
int HttpPostWithReply(const char* host, const char* path, const char* body, std::string& reply,
                      const HttpTimeouts& timeouts = HttpTimeouts{});
