/*
 * Collects received blocks in request.text until the head is complete, takes the body length from
 * it, and reads on until the body and the trailing bytes are there.
 */
#include "RequestReader.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace {

// The value of the Content-Length line of a request head; 0 without one.
std::size_t ContentLength(std::string head)
{
    // Header names may come in any case. The newline in the search text keeps a longer name that
    // ends in content-length from matching.
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::size_t at = head.find("\ncontent-length:");
    // 16 is the length of the search text, newline and colon included; strtoul skips the blank
    // after it and stops at the CR.
    return at == std::string::npos ? 0 : static_cast<std::size_t>(std::strtoul(head.c_str() + at + 16, nullptr, 10));
}

}  // namespace

bool ReadHttpRequest(SOCKET connection, ReceivedRequest& request, std::size_t trailing)
{
    std::string& received = request.text;
    received.clear();
    char buffer[16384];
    std::size_t headEnd = std::string::npos;
    std::size_t length = 0;
    for (;;) {
        if (headEnd == std::string::npos) {
            // Searches the whole text again, so an end mark split between two reads is found.
            headEnd = received.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                headEnd += 4;
                length = ContentLength(received.substr(0, headEnd));
            }
        }
        // A head of 100 bytes with length 20 and trailing 2 needs 122 bytes.
        if (headEnd != std::string::npos && received.size() >= headEnd + length + trailing) {
            request.requestLine = received.substr(0, received.find("\r\n"));
            request.body = received.substr(headEnd, length);
            return true;
        }
        const int got = recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) return false;
        received.append(buffer, static_cast<std::size_t>(got));
    }
}
