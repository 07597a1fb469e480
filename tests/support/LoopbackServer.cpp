/*
 * Runs TCP test servers on 127.0.0.1. The constructor starts Winsock, binds a listener and starts
 * threads that wait on it in 100 ms slices, pass each accepted socket to the serve callback and
 * count it before and after. Stop raises a flag that the threads check between slices, then joins
 * them. RefusingPort binds a port in the same way but leaves out the listening.
 */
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
    // sin_port stays 0, so bind picks a free port; getsockname then writes the chosen one over
    // this address, in network byte order.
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

UniqueSocket AcceptWithin(SOCKET listener, unsigned milliseconds, sockaddr_in* peer)
{
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(listener, &ready);
    // timeval takes seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
    timeval wait{static_cast<long>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000};
    if (select(0, &ready, nullptr, nullptr, &wait) != 1) return {};
    int length = sizeof(sockaddr_in);
    UniqueSocket connection(accept(listener, reinterpret_cast<sockaddr*>(peer), peer ? &length : nullptr));
    // A connection takes the listener's non-blocking mode; the servers read it blocking.
    u_long blocking = 0;
    if (connection && ioctlsocket(connection.get(), FIONBIO, &blocking) != 0) connection.reset();
    return connection;
}

LoopbackServer::LoopbackServer(Serve serve, int acceptors)
    : winsock(StartedWinsock()), listener(BindLoopback(SOMAXCONN, port)), serve(std::move(serve))
{
    // Several acceptors wait on one listener: the one that loses a race for a connection
    // must find none rather than block.
    u_long nonBlocking = 1;
    // Done before any thread starts, so a throw here leaves nothing to join.
    if (ioctlsocket(listener.get(), FIONBIO, &nonBlocking) != 0) throw std::runtime_error("cannot listen");
    for (int i = 0; i < acceptors; ++i) this->acceptors.emplace_back([this] { Accept(); });
}

LoopbackServer::~LoopbackServer()
{
    Stop();
}

void LoopbackServer::Stop()
{
    // Only the first call joins, so the destructor can follow an explicit Stop without joining a
    // thread twice.
    if (stopping.exchange(true)) return;
    // Each acceptor sees the flag within one wait.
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
    while (!stopping) {
        UniqueSocket connection = AcceptWithin(listener.get(), 100);
        if (!connection) continue;
        // Raised before serve and matched by finished after the reset, so the two counts differ
        // while a connection is being served or closed.
        ++connections;
        serve(connection);
        connection.reset();
        ++finished;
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
