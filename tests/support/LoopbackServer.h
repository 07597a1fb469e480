#pragma once
// The core of every test server: Winsock, a socket listening on 127.0.0.1 on a free
// port, and threads that accept connections and serve them until the server stops.
#include "Winsock.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

class LoopbackServer {
public:
    // Serves one connection on an accepting thread. A connection that it does not move
    // away is closed when it returns.
    using Serve = std::function<void(UniqueSocket& connection)>;

    // acceptors threads accept and serve side by side; one serves connections one after
    // another. Throws std::runtime_error when it cannot listen.
    explicit LoopbackServer(Serve serve, int acceptors = 1);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Each accepting thread finishes the connection it serves, takes no further one and
    // ends. An owner whose serve uses its own members stops the server first thing in
    // its destructor.
    void Stop();
    bool Stopping() const { return stopping; }

    std::uint16_t Port() const { return port; }
    // "127.0.0.1:PORT": the host text that reaches this server.
    std::string Host() const;
    // "http://127.0.0.1:PORT/path"
    std::string Url(const std::string& path) const;
    // The connections handed to serve so far.
    int Connections() const { return connections; }
    // Whether every connection handed to serve is done with: served, and closed unless
    // serve moved it away.
    bool Idle() const { return finished == connections; }

private:
    void Accept();

    WinsockCleanup winsock;
    std::uint16_t port = 0;
    UniqueSocket listener;
    Serve serve;
    std::atomic<bool> stopping{false};
    std::atomic<int> connections{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> acceptors;
};

// A port on 127.0.0.1 that is taken but not listened on: every connection is refused.
class RefusingPort {
public:
    RefusingPort();
    std::string Host() const;
    // "http://127.0.0.1:PORT/stats"
    std::string Url() const;

private:
    WinsockCleanup winsock;
    std::uint16_t port = 0;
    UniqueSocket socket;
};

// A socket bound to 127.0.0.1 on a free port, which it tells; listening with backlog
// unless backlog is 0. Throws std::runtime_error when that fails.
UniqueSocket BindLoopback(int backlog, std::uint16_t& port);

// Waits up to milliseconds for a connection on a non-blocking listener and accepts it,
// in blocking mode; an invalid socket when none came (or another thread took it). Test
// servers wait in such slices instead of blocking in accept(): under Wine a blocked
// accept now and then never receives a connection that the server already took for it,
// nor wakes when its listener closes. peer, when given, receives the client's address.
UniqueSocket AcceptWithin(SOCKET listener, unsigned milliseconds, sockaddr_in* peer = nullptr);
