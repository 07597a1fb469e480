#include "LoopbackServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

namespace {
constexpr unsigned kPatienceMs = 5000;
}

TestWinsock::TestWinsock()
{
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
}

TestWinsock::~TestWinsock()
{
    WSACleanup();
}

TestSocket::~TestSocket()
{
    if (s_ != INVALID_SOCKET) closesocket(s_);
}

TestSocket ListenOnLoopback(int backlog, std::uint16_t& port)
{
    TestSocket s(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (s.get() == INVALID_SOCKET || bind(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || listen(s.get(), backlog) != 0 || getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on loopback");
    port = ntohs(address.sin_port);
    return s;
}

LoopbackServer::LoopbackServer(Handler handler)
    : listener_(ListenOnLoopback(SOMAXCONN, port_)), handler_(std::move(handler)), thread_([this] { Run(); })
{}

LoopbackServer::~LoopbackServer()
{
    stop_ = true;
    thread_.join();
}

std::string LoopbackServer::HostText() const
{
    return "127.0.0.1:" + std::to_string(port_);
}

void LoopbackServer::Run()
{
    while (!stop_) {
        if (!WaitReadable(listener_.get(), 20)) continue;
        TestSocket client(accept(listener_.get(), nullptr, nullptr));
        if (client.get() == INVALID_SOCKET) continue;
        ++connections_;
        handler_(client.get());
    }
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
        const int n = send(s, text.data(), static_cast<int>(text.size()), 0);
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string ReadRequest(SOCKET s)
{
    std::string request;
    std::size_t wanted = std::string::npos;
    while (request.size() < wanted && WaitReadable(s, kPatienceMs)) {
        char buffer[512];
        const int n = recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
        const auto headEnd = request.find("\r\n\r\n");
        if (wanted == std::string::npos && headEnd != std::string::npos) {
            const auto length = request.find("Content-Length: ");
            const std::size_t body = length < headEnd ? std::stoul(request.substr(length + 16)) : 0;
            wanted = headEnd + 4 + body + 2;
        }
    }
    return request;
}

std::string ReadUntilClosed(SOCKET s)
{
    std::string rest;
    while (WaitReadable(s, kPatienceMs)) {
        char buffer[512];
        const int n = recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        rest.append(buffer, static_cast<std::size_t>(n));
    }
    return rest;
}

void Answer(SOCKET s, std::string_view answer)
{
    ReadRequest(s);
    SendText(s, answer);
    // The whole request has been read, so closing now ends the connection cleanly.
    shutdown(s, SD_SEND);
}
