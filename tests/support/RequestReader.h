#pragma once
#include <winsock2.h>

#include <cstddef>
#include <string>

// One HTTP request as a test server receives it.
struct ReceivedRequest {
    std::string requestLine;  // without its CR LF
    std::string body;  // the Content-Length bytes after the head
    std::string text;  // every byte received: head, body and what came with them
};

// Reads the head and the Content-Length bytes of one request, and then trailing more
// bytes (the plug-in sends CR LF after the body); false when the client closes or a
// read fails or times out first, with what came in request.text.
bool ReadHttpRequest(SOCKET connection, ReceivedRequest& request, std::size_t trailing = 0);
