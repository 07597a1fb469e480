#include "HttpClient.h"

#include "AnswerHeadReader.h"
#include "Deadline.h"
#include "HostPort.h"
#include "HttpRequest.h"
#include "NameLookup.h"
#include "Winsock.h"

#include <algorithm>
#include <chrono>

namespace {

enum class Wait { Ready, TimedOut, Failed };
enum class Until { Connected, Writable, Readable };

Wait WaitFor(SOCKET s, Until until, unsigned ms)
{
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    // A connection attempt that failed shows in the exception set; once connected, a
    // closed or broken connection shows as readable or writable and its call reports it.
    fd_set* const exceptions = until == Until::Connected ? &failed : nullptr;
    timeval tv{static_cast<long>(ms / 1000), static_cast<long>(ms % 1000) * 1000};
    const int n = until == Until::Readable ? select(0, &ready, nullptr, exceptions, &tv)
                                           : select(0, nullptr, &ready, exceptions, &tv);
    if (n == 0) return Wait::TimedOut;
    if (n < 0 || (exceptions && FD_ISSET(s, exceptions))) return Wait::Failed;
    return Wait::Ready;
}

bool Connect(SOCKET s, const sockaddr_in& address, const HttpTimeouts& timeouts, const Deadline& deadline)
{
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
    if (WaitFor(s, Until::Connected, deadline.Cap(timeouts.connectMs)) != Wait::Ready) return false;
    int error = 0;
    int length = sizeof error;
    return getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == 0 && error == 0;
}

// Sends all of piece; false when the connection failed or stopped taking bytes in time.
bool SendPiece(SOCKET s, const std::string& piece, const HttpTimeouts& timeouts, const Deadline& deadline)
{
    std::size_t sent = 0;
    while (sent < piece.size()) {
        if (deadline.Passed()) return false;
        const int chunk = static_cast<int>(std::min<std::size_t>(piece.size() - sent, 1 << 20));
        const int n = send(s, piece.data() + sent, chunk, 0);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (WSAGetLastError() != WSAEWOULDBLOCK
                   || WaitFor(s, Until::Writable, deadline.Cap(timeouts.ioMs)) != Wait::Ready) {
            return false;
        }
    }
    return true;
}

// recv that waits at most the io limit (cut to the deadline) for data. A wait that ran
// out reports as an error, with timedOut set.
int Receive(SOCKET s, char* buffer, int size, const HttpTimeouts& timeouts, const Deadline& deadline, bool& timedOut)
{
    for (;;) {
        if (deadline.Passed()) {
            timedOut = true;
            return SOCKET_ERROR;
        }
        const int n = recv(s, buffer, size, 0);
        if (n >= 0 || WSAGetLastError() != WSAEWOULDBLOCK) return n;
        const Wait wait = WaitFor(s, Until::Readable, deadline.Cap(timeouts.ioMs));
        if (wait == Wait::TimedOut) timedOut = true;
        if (wait != Wait::Ready) return SOCKET_ERROR;
    }
}

// One complete exchange. reply may be null: the rest of the answer is then read and dropped.
int Exchange(const char* host, const char* path, const char* body, std::string* reply, const HttpTimeouts& timeouts)
{
    const Deadline deadline(timeouts.totalMs);
    // Its own start and its own clean-up, on every way out; a start that failed is not
    // cleaned up, which would take away the reference of another exchange.
    const WinsockCleanup winsock = StartWinsock(MAKEWORD(1, 1));
    if (!winsock) return kHttpSocketFailed;
    const UniqueSocket socket(::socket(AF_INET, SOCK_STREAM, 0));
    if (!socket) return kHttpSocketFailed;

    const HostPort target = SplitHostPort(host);
    // Inside the limit on the whole exchange: a resolver that hangs holds only its helper.
    sockaddr_in address{};
    if (LookUpAddress(target.name, deadline.Cap(timeouts.totalMs), address.sin_addr) != LookupResult::Found)
        return kHttpResolveFailed;
    address.sin_family = AF_INET;
    address.sin_port = htons(target.port);

    u_long nonBlocking = 1;
    if (ioctlsocket(socket.get(), FIONBIO, &nonBlocking) != 0) return kHttpSocketFailed;
    if (!Connect(socket.get(), address, timeouts, deadline)) return kHttpConnectFailed;

    // A failed send is not judged here: it shows as a failed or closed read of the answer.
    for (const std::string& piece : HttpRequestPieces(host, path, body)) {
        if (!SendPiece(socket.get(), piece, timeouts, deadline)) break;
    }

    AnswerHeadReader head;
    bool timedOut = false;
    for (;;) {
        char byte = 0;
        if (Receive(socket.get(), &byte, 1, timeouts, deadline, timedOut) <= 0) break;
        if (head.Feed(byte)) break;
    }
    if (reply) reply->clear();
    if (!head.Accepted()) return kHttpNoSuccess;

    // A timeout ends the exchange; a head that held "200" stays a success. Each read asks
    // for at most 1023 bytes, which go into reply by their count: nothing here is a C
    // string, so the buffer's last byte is simply never used.
    char buffer[1024];
    constexpr int kMostPerRead = 1023;
    while (!timedOut) {
        const int n = Receive(socket.get(), buffer, kMostPerRead, timeouts, deadline, timedOut);
        if (n <= 0) break;
        if (reply) reply->append(buffer, static_cast<std::size_t>(n));
    }
    return kHttpOk;
}

}  // namespace

int HttpPost(const char* host, const char* path, const char* body)
{
    // The caller never sees the reply, so it is not kept: a long answer costs no memory.
    return Exchange(host, path, body, nullptr, HttpTimeouts{});
}

int HttpPostWithReply(const char* host, const char* path, const char* body, std::string& reply,
                      const HttpTimeouts& timeouts)
{
    return Exchange(host, path, body, &reply, timeouts);
}
