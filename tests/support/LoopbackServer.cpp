#include "LoopbackServer.h"

#include <stdexcept>

namespace {

WinsockCleanup StartedWinsock()
{
    WinsockCleanup winsock = StartWinsock(MAKEWORD(2, 2));
    if (!winsock) throw std::runtime_error("WSAStartup failed");
    return winsock;
}

std::string HostText(std::uint16_t port)
{
    return "127.0.0.1:" + std::to_string(port);
}

}  // namespace

UniqueSocket BindLoopback(int backlog, std::uint16_t& port)
{
    UniqueSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (!s || bind(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || (backlog > 0 && listen(s.get(), backlog) != 0)
        || getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot bind to 127.0.0.1");
    port = ntohs(address.sin_port);
    return s;
}

void WakeBlockedAccept(std::uint16_t port)
{
    const UniqueSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!s) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

LoopbackServer::LoopbackServer(Serve serve, int acceptors)
    : winsock(StartedWinsock()), listener(BindLoopback(SOMAXCONN, port)), serve(std::move(serve))
{
    for (int i = 0; i < acceptors; ++i) this->acceptors.emplace_back([this] { Accept(); });
}

LoopbackServer::~LoopbackServer()
{
    Stop();
}

void LoopbackServer::Stop()
{
    if (stopping.exchange(true)) return;
    // One connection per thread: each takes one, sees that the server stops, and ends.
    for (std::size_t i = 0; i < acceptors.size(); ++i) WakeBlockedAccept(port);
    for (std::thread& acceptor : acceptors) acceptor.join();
}

std::string LoopbackServer::Host() const
{
    return HostText(port);
}

std::string LoopbackServer::Url(const std::string& path) const
{
    return "http://" + Host() + "/" + path;
}

void LoopbackServer::Accept()
{
    for (;;) {
        UniqueSocket connection(accept(listener.get(), nullptr, nullptr));
        if (stopping) return;
        if (!connection) continue;
        ++connections;
        serve(connection);
    }
}

RefusingPort::RefusingPort() : winsock(StartedWinsock()), socket(BindLoopback(0, port))
{}

std::string RefusingPort::Host() const
{
    return HostText(port);
}

std::string RefusingPort::Url() const
{
    return "http://" + Host() + "/stats";
}
