#include "ReportServer.h"

#include "RequestReader.h"
#include "WakeAccept.h"

#include <ws2tcpip.h>

#include <stdexcept>

ReportServer::ReportServer(std::chrono::milliseconds answerDelay) : answerDelay(answerDelay)
{
    if (WSAStartup(MAKEWORD(2, 2), &winsock) != 0) {
        throw std::runtime_error("WSAStartup failed");
    }
    listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    int length = sizeof address;
    if (listener == INVALID_SOCKET || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || listen(listener, SOMAXCONN) != 0
        || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener != INVALID_SOCKET) {
            closesocket(listener);
        }
        WSACleanup();
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port = ntohs(address.sin_port);
    acceptor = std::thread([this] { Accept(); });
}

ReportServer::~ReportServer()
{
    {
        std::lock_guard guard(lock);
        stopping = true;
    }
    changed.notify_all();
    WakeBlockedAccept(port);
    acceptor.join();
    closesocket(listener);
    for (std::thread& connection : connections) {
        connection.join();
    }
    WSACleanup();
}

std::string ReportServer::Url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(port) + "/" + path;
}

std::vector<ReceivedReport> ReportServer::Reports() const
{
    std::lock_guard guard(lock);
    return reports;
}

bool ReportServer::WaitForReports(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock guard(lock);
    return changed.wait_for(guard, timeout, [&] { return reports.size() >= count; });
}

bool ReportServer::WaitForClosedExchanges(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock guard(lock);
    return changed.wait_for(guard, timeout, [&] { return closedExchanges >= count; });
}

void ReportServer::Accept()
{
    for (;;) {
        SOCKET connection = accept(listener, nullptr, nullptr);
        std::lock_guard guard(lock);
        if (connection == INVALID_SOCKET || stopping) {
            if (connection != INVALID_SOCKET) {
                closesocket(connection);
            }
            if (stopping) {
                return;
            }
            continue;
        }
        connections.emplace_back([this, connection] { Serve(connection); });
    }
}

void ReportServer::Serve(SOCKET connection)
{
    const DWORD timeoutMs = 5000;
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs), sizeof timeoutMs);
    ReceivedRequest request;
    if (!ReadHttpRequest(connection, request)) {
        closesocket(connection);
        return;
    }
    {
        std::unique_lock guard(lock);
        reports.push_back({std::move(request.requestLine), std::move(request.body), std::chrono::steady_clock::now()});
        changed.notify_all();
        changed.wait_for(guard, answerDelay, [&] { return stopping; });
    }
    const char answer[] = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
    send(connection, answer, sizeof answer - 1, 0);
    // Read what the client still sends (its two bytes after the body) until it closes,
    // so that closing here doesn't reset the connection under the answer.
    shutdown(connection, SD_SEND);
    char buffer[4096];
    while (recv(connection, buffer, sizeof buffer, 0) > 0) {}
    closesocket(connection);
    std::lock_guard guard(lock);
    ++closedExchanges;
    changed.notify_all();
}
