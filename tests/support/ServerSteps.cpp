/*
 * The steps a test server takes on an accepted socket: wait, read, send and close. ReadRequest and
 * ReadUntilClosed bring their own time limit, while CloseGently relies on one set earlier with
 * SetReceiveTimeout.
 */
#include "ServerSteps.h"

#include "RequestReader.h"

namespace {
constexpr unsigned kPatienceMs = 5000;
}

void SetReceiveTimeout(SOCKET s, std::chrono::milliseconds timeout)
{
    // Winsock takes this option as a DWORD of milliseconds, not as a timeval; 0 means no limit.
    const DWORD ms = static_cast<DWORD>(timeout.count());
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

bool WaitReadable(SOCKET s, unsigned ms)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval tv{static_cast<long>(ms / 1000), static_cast<long>(ms % 1000) * 1000};
    return select(0, &readable, nullptr, nullptr, &tv) == 1;
}

void SendText(SOCKET s, std::string_view text)
{
    while (!text.empty()) {
        // send may take only part of the text; the loop goes on with the rest.
        const int n = send(s, text.data(), static_cast<int>(text.size()), 0);
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string ReadRequest(SOCKET s)
{
    SetReceiveTimeout(s, std::chrono::milliseconds(kPatienceMs));
    ReceivedRequest request;
    ReadHttpRequest(s, request, 2);
    return request.text;
}

std::string ReadUntilClosed(SOCKET s)
{
    std::string rest;
    // Each wait starts afresh, so the limit applies to a silence, not to the whole read. A closed
    // connection counts as readable too, and recv then returns 0.
    while (WaitReadable(s, kPatienceMs)) {
        char buffer[512];
        const int n = recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        rest.append(buffer, static_cast<std::size_t>(n));
    }
    return rest;
}

void Respond(SOCKET s, std::string_view answer)
{
    ReadRequest(s);
    SendText(s, answer);
    // The whole request has been read, so closing now ends the connection cleanly.
    shutdown(s, SD_SEND);
}

void CloseGently(SOCKET s)
{
    shutdown(s, SD_SEND);
    char buffer[4096];
    while (recv(s, buffer, sizeof buffer, 0) > 0) {}
}
