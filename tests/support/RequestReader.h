#pragma once
#include <winsock2.h>

#include <string>

// One HTTP request as a test server receives it.
struct ReceivedRequest {
    std::string requestLine;  // without its CR LF
    std::string body;  // the Content-Length bytes after the head
};

// Reads the head and the Content-Length bytes of one request; false when the client
// closes or a read fails first.
bool ReadHttpRequest(SOCKET connection, ReceivedRequest& request);
