#pragma once
// A statistics server on 127.0.0.1 that answers in one chosen way, for soak and fault
// runs and benchmarks. A fixed set of threads serves the connections, so that the
// server's own threads and handles stay the same however many reports it takes.
#include "LoopbackServer.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

enum class Answer {
    Ok,  // "200 OK" at once
    NotFound,  // "404 Not Found"
    NoContent,  // "204 No Content"
    CloseAtOnce,  // closes each connection as soon as it is accepted
    Never,  // accepts and holds the connection without a byte of answer
    EndlessBody,  // "200 OK" and then a body that never ends
};

class LoopbackPeer {
public:
    // onBody, when given, takes each request body instead of the peer keeping it.
    explicit LoopbackPeer(Answer answer, int workers = 4, std::function<void(const std::string&)> onBody = {});
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    // "127.0.0.1:PORT"
    std::string Host() const { return server.Host(); }
    std::uint16_t Port() const { return server.Port(); }
    // "http://127.0.0.1:PORT/path"
    std::string Url(const std::string& path = "stats") const { return server.Url(path); }

    std::size_t Accepted() const;
    std::size_t BodyCount() const;
    std::vector<std::string> Bodies() const;
    bool WaitForBodies(std::size_t count, std::chrono::milliseconds timeout) const;
    bool WaitForAccepted(std::size_t count, std::chrono::milliseconds timeout) const;
    // Closes the connections held unanswered, so that they don't count as the client's.
    void LetGo();
    // Whether the peer is done with every connection it accepted (held ones aside): a
    // client that gave up can end before the peer notices and closes its side.
    bool Idle() const { return server.Idle(); }

private:
    void Serve(UniqueSocket& connection);

    Answer answer;
    std::function<void(const std::string&)> onBody;
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::size_t accepted = 0;
    std::size_t bodyCount = 0;
    std::vector<std::string> bodies;
    std::vector<UniqueSocket> held;  // the connections that are never answered
    LoopbackServer server;  // last: its threads use everything above
};
