/*
 * Serves each connection on a worker thread of the server: counts it, reads one request, records
 * or hands on its body, and answers in the way chosen at construction. The counters, the kept
 * bodies and the held connections share one lock, and each change of a counter wakes the waiting
 * test threads. A connection that is never answered moves into the held list, which frees its
 * worker for the next one.
 */
#include "LoopbackPeer.h"

#include "RequestReader.h"
#include "ServerSteps.h"

LoopbackPeer::LoopbackPeer(Answer answer, int workers, std::function<void(const std::string&)> onBody)
    : answer(answer), onBody(std::move(onBody)),
      server([this](UniqueSocket& connection) { Serve(connection); }, workers)
{}

LoopbackPeer::~LoopbackPeer()
{
    // Stopping first means that no worker can add to the held connections after they are let go.
    server.Stop();
    LetGo();  // while Winsock is still started for them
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
    // Counts run from the peer's start, so a count already reached returns true at once; false
    // means that the timeout passed first.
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
    held.clear();
}

void LoopbackPeer::Serve(UniqueSocket& connection)
{
    {
        std::lock_guard guard(lock);
        ++accepted;
        // The move takes the socket from the server's worker, so the connection stays open after
        // Serve returns.
        if (answer == Answer::Never) held.push_back(std::move(connection));
    }
    changed.notify_all();
    if (answer == Answer::Never || answer == Answer::CloseAtOnce) return;

    // A client that falls silent holds a worker no longer than the client's own limit on
    // a wait; a shorter one would drop reports of clients slowed down by a busy machine.
    const DWORD sendMs = 5000;
    SetReceiveTimeout(connection.get(), std::chrono::seconds(30));
    setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&sendMs), sizeof sendMs);
    ReceivedRequest request;
    if (!ReadHttpRequest(connection.get(), request)) return;
    // Called before the body is counted, so once WaitForBodies(n) returns true, onBody has
    // finished for at least n bodies. It runs outside the lock and on several workers at once, so
    // it must guard its own state.
    if (onBody) onBody(request.body);
    {
        std::lock_guard guard(lock);
        ++bodyCount;
        if (!onBody) bodies.push_back(std::move(request.body));
    }
    // Woken before the answer goes out: a counted body doesn't mean that the client has its
    // response yet.
    changed.notify_all();

    switch (answer) {
    case Answer::Ok: SendText(connection.get(), "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"); break;
    case Answer::NotFound:
        SendText(connection.get(), "HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
        break;
    case Answer::NoContent: SendText(connection.get(), "HTTP/1.0 204 No Content\r\n\r\n"); break;
    case Answer::EndlessBody: {
        // With no Content-Length, an HTTP/1.0 body lasts until the connection closes, so the
        // client has to keep reading.
        SendText(connection.get(), "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n");
        const std::string chunk(16384, 'x');
        // Until the client gives up and closes, or the peer stops.
        while (!server.Stopping() && send(connection.get(), chunk.data(), static_cast<int>(chunk.size()), 0) > 0) {}
        return;
    }
    case Answer::CloseAtOnce:
    case Answer::Never: break;
    }
    CloseGently(connection.get());
}
