#include "LoopbackPeer.h"

#include "RequestReader.h"
#include "WakeAccept.h"

#include <stdexcept>

namespace {

// Binds a socket to 127.0.0.1 on a free port; listens when asked.
SOCKET BoundSocket(std::uint16_t& port, bool listening)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || (listening && listen(s, SOMAXCONN) != 0)
        || getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (s != INVALID_SOCKET) {
            closesocket(s);
        }
        throw std::runtime_error("cannot bind to 127.0.0.1");
    }
    port = ntohs(address.sin_port);
    return s;
}

void SendAll(SOCKET s, const std::string& text)
{
    send(s, text.data(), static_cast<int>(text.size()), 0);
}

// Takes what the client still sends until it closes, so that closing here doesn't reset
// the connection under an answer it has not read yet.
void CloseGently(SOCKET s)
{
    shutdown(s, SD_SEND);
    char buffer[4096];
    while (recv(s, buffer, sizeof buffer, 0) > 0) {}
    closesocket(s);
}

}  // namespace

LoopbackPeer::LoopbackPeer(Answer answer, int workerCount, std::function<void(const std::string&)> onBody)
    : answer(answer), onBody(std::move(onBody))
{
    if (WSAStartup(MAKEWORD(2, 2), &winsock) != 0) {
        throw std::runtime_error("WSAStartup failed");
    }
    try {
        listener = BoundSocket(port, true);
    } catch (...) {
        WSACleanup();
        throw;
    }
    for (int i = 0; i < workerCount; ++i) {
        workers.emplace_back([this] { Work(); });
    }
}

LoopbackPeer::~LoopbackPeer()
{
    {
        std::lock_guard guard(lock);
        stopping = true;
    }
    // One connection per worker: each accepts one, sees that the peer stops, and ends.
    for (std::size_t i = 0; i < workers.size(); ++i) {
        WakeBlockedAccept(port);
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    closesocket(listener);
    for (const SOCKET s : held) {
        closesocket(s);
    }
    WSACleanup();
}

std::string LoopbackPeer::Host() const
{
    return "127.0.0.1:" + std::to_string(port);
}

std::string LoopbackPeer::Url(const std::string& path) const
{
    return "http://" + Host() + "/" + path;
}

std::size_t LoopbackPeer::Accepted() const
{
    std::lock_guard guard(lock);
    return accepted;
}

std::size_t LoopbackPeer::BodyCount() const
{
    std::lock_guard guard(lock);
    return bodyCount;
}

std::vector<std::string> LoopbackPeer::Bodies() const
{
    std::lock_guard guard(lock);
    return bodies;
}

bool LoopbackPeer::WaitForBodies(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock guard(lock);
    return changed.wait_for(guard, timeout, [&] { return bodyCount >= count; });
}

bool LoopbackPeer::WaitForAccepted(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock guard(lock);
    return changed.wait_for(guard, timeout, [&] { return accepted >= count; });
}

void LoopbackPeer::LetGo()
{
    std::lock_guard guard(lock);
    for (const SOCKET s : held) {
        closesocket(s);
    }
    held.clear();
}

void LoopbackPeer::Work()
{
    for (;;) {
        const SOCKET connection = accept(listener, nullptr, nullptr);
        {
            std::lock_guard guard(lock);
            if (stopping) {
                if (connection != INVALID_SOCKET) {
                    closesocket(connection);
                }
                return;
            }
            if (connection == INVALID_SOCKET) {
                continue;
            }
            ++accepted;
            if (answer == Answer::Never) {
                held.push_back(connection);
            }
        }
        changed.notify_all();
        if (answer != Answer::Never) {
            Serve(connection);
        }
    }
}

void LoopbackPeer::Serve(SOCKET connection)
{
    if (answer == Answer::CloseAtOnce) {
        closesocket(connection);
        return;
    }
    // A client that falls silent holds a worker no longer than the client's own limit on
    // a wait; a shorter one would drop reports of clients slowed down by a busy machine.
    const DWORD receiveMs = 30'000;
    const DWORD sendMs = 5000;
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&receiveMs), sizeof receiveMs);
    setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&sendMs), sizeof sendMs);
    ReceivedRequest request;
    if (!ReadHttpRequest(connection, request)) {
        closesocket(connection);
        return;
    }
    if (onBody) {
        onBody(request.body);
    }
    {
        std::lock_guard guard(lock);
        ++bodyCount;
        if (!onBody) {
            bodies.push_back(std::move(request.body));
        }
    }
    changed.notify_all();

    switch (answer) {
    case Answer::Ok: SendAll(connection, "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"); break;
    case Answer::NotFound: SendAll(connection, "HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"); break;
    case Answer::NoContent: SendAll(connection, "HTTP/1.0 204 No Content\r\n\r\n"); break;
    case Answer::EndlessBody: {
        SendAll(connection, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n");
        const std::string chunk(16384, 'x');
        // Until the client gives up and closes, or the peer stops.
        for (;;) {
            {
                std::lock_guard guard(lock);
                if (stopping) {
                    break;
                }
            }
            if (send(connection, chunk.data(), static_cast<int>(chunk.size()), 0) <= 0) {
                break;
            }
        }
        closesocket(connection);
        return;
    }
    case Answer::CloseAtOnce:
    case Answer::Never: break;
    }
    CloseGently(connection);
}

RefusingPort::RefusingPort()
{
    if (WSAStartup(MAKEWORD(2, 2), &winsock) != 0) {
        throw std::runtime_error("WSAStartup failed");
    }
    try {
        s = BoundSocket(port, false);
    } catch (...) {
        WSACleanup();
        throw;
    }
}

RefusingPort::~RefusingPort()
{
    closesocket(s);
    WSACleanup();
}

std::string RefusingPort::Url() const
{
    return "http://127.0.0.1:" + std::to_string(port) + "/stats";
}
