#pragma once
#include <winsock2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

// Winsock started for as long as the object lives.
class TestWinsock {
public:
    TestWinsock();
    ~TestWinsock();
    TestWinsock(const TestWinsock&) = delete;
    TestWinsock& operator=(const TestWinsock&) = delete;
};

class TestSocket {
public:
    explicit TestSocket(SOCKET s = INVALID_SOCKET) : s_(s) {}
    ~TestSocket();
    TestSocket(TestSocket&& other) noexcept : s_(other.s_) { other.s_ = INVALID_SOCKET; }
    TestSocket& operator=(TestSocket&&) = delete;
    SOCKET get() const { return s_; }

private:
    SOCKET s_;
};

// A listening TCP socket on 127.0.0.1 with an ephemeral port.
TestSocket ListenOnLoopback(int backlog, std::uint16_t& port);

// A TCP server on 127.0.0.1 that hands each accepted connection to handler on its own
// thread, one after another, and closes it afterwards.
class LoopbackServer {
public:
    using Handler = std::function<void(SOCKET)>;
    explicit LoopbackServer(Handler handler);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // "127.0.0.1:port": the host text that reaches this server.
    std::string HostText() const;
    std::uint16_t Port() const { return port_; }
    int Connections() const { return connections_; }

private:
    void Run();

    TestWinsock winsock_;
    std::uint16_t port_ = 0;
    TestSocket listener_;
    Handler handler_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// Pieces of server behaviour. Every wait ends after a few seconds, so a broken client
// fails its test instead of hanging it.
bool WaitReadable(SOCKET s, unsigned ms);
void SendText(SOCKET s, std::string_view text);
// Reads one request: its head and as many bytes after it as Content-Length gives, plus
// the two bytes the client sends after the body.
std::string ReadRequest(SOCKET s);
// Reads until the client closes the connection; returns what came.
std::string ReadUntilClosed(SOCKET s);
// Reads the request, sends answer and ends the connection.
void Answer(SOCKET s, std::string_view answer);
