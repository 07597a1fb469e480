// collector ADDRESS PORT FILE: a small statistics server. It answers each POST with
// "200 OK", appends its body as one line to FILE and prints it readably, or says why the
// report server would refuse it. Port 0 takes any free port; the first line printed names it.
#include "ReportLog.h"
#include "RequestReader.h"
#include "Winsock.h"

#include <fcntl.h>
#include <io.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// Winsock and the listening socket, for as long as the collector runs.
class Listener {
public:
    Listener(const char* address, unsigned short port) : winsock(StartWinsock(MAKEWORD(2, 2)))
    {
        if (!winsock) {
            throw std::runtime_error("Winsock does not start");
        }
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(port);
        if (inet_pton(AF_INET, address, &where.sin_addr) != 1) {
            throw std::runtime_error(std::string("not an IPv4 address: ") + address);
        }
        listening.reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        int length = sizeof where;
        if (!listening || bind(listening.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0
            || listen(listening.get(), SOMAXCONN) != 0
            || getsockname(listening.get(), reinterpret_cast<sockaddr*>(&where), &length) != 0) {
            throw std::runtime_error("cannot listen on " + std::string(address) + ":" + std::to_string(port)
                                     + " (error " + std::to_string(WSAGetLastError()) + ")");
        }
        boundPort = ntohs(where.sin_port);
        u_long nonBlocking = 1;
        if (ioctlsocket(listening.get(), FIONBIO, &nonBlocking) != 0) throw std::runtime_error("cannot listen");
    }

    // The next connection, in blocking mode. It waits with select rather than in a blocking
    // accept(), which under Wine now and then never receives a connection already taken for
    // it; a missed wake-up then costs at most one wait.
    UniqueSocket Accept(sockaddr_in& peer) const
    {
        for (;;) {
            fd_set ready;
            FD_ZERO(&ready);
            FD_SET(listening.get(), &ready);
            timeval wait{0, 200'000};
            if (select(0, &ready, nullptr, nullptr, &wait) != 1) continue;
            int length = sizeof peer;
            UniqueSocket connection(accept(listening.get(), reinterpret_cast<sockaddr*>(&peer), &length));
            u_long blocking = 0;
            if (connection && ioctlsocket(connection.get(), FIONBIO, &blocking) == 0) return connection;
            if (!connection && WSAGetLastError() != WSAEWOULDBLOCK) return {};
        }
    }

    unsigned short Port() const { return boundPort; }

private:
    WinsockCleanup winsock;
    UniqueSocket listening;
    unsigned short boundPort = 0;
};

void Answer(SOCKET s, const char* status, const char* extraHeader, const char* text)
{
    const std::string answer = std::string("HTTP/1.0 ") + status + "\r\nContent-Type: text/plain\r\n" + extraHeader
        + "Content-Length: " + std::to_string(std::char_traits<char>::length(text)) + "\r\n\r\n" + text;
    send(s, answer.data(), static_cast<int>(answer.size()), 0);
}

std::string PeerName(const sockaddr_in& peer)
{
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
}

void Serve(UniqueSocket connection, std::string peer, std::shared_ptr<ReportLog> log)
{
    const SOCKET s = connection.get();
    // A client that falls silent doesn't hold its thread for long.
    const DWORD timeoutMs = 10'000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs), sizeof timeoutMs);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeoutMs), sizeof timeoutMs);
    HttpRequest request;
    switch (ReadRequest(s, request)) {
    case ReadOutcome::Complete:
        if (request.method == "POST") {
            log->Record(peer, request.requestLine, request.body);
            Answer(s, "200 OK", "", "ok\n");
        } else {
            log->Note("refused " + request.requestLine + " from " + peer + ": only POST is collected");
            Answer(s, "405 Method Not Allowed", "Allow: POST\r\n", "only POST\n");
        }
        break;
    case ReadOutcome::BadRequest:
        log->Note("refused a malformed request from " + peer);
        Answer(s, "400 Bad Request", "", "bad request\n");
        break;
    case ReadOutcome::LengthRequired:
        log->Note("refused a POST without Content-Length from " + peer);
        Answer(s, "411 Length Required", "", "length required\n");
        break;
    case ReadOutcome::TooLarge:
        log->Note("refused an oversized request from " + peer);
        Answer(s, "413 Payload Too Large", "", "too large\n");
        break;
    case ReadOutcome::Closed: return;
    }
    // Let the client read the answer before the connection goes: close our side and take
    // what it still sends until it closes too.
    shutdown(s, SD_SEND);
    char drain[512];
    while (recv(s, drain, sizeof drain, 0) > 0) {}
}

}  // namespace

int main(int argc, char** argv)
{
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    if (argc != 4) {
        std::fputs("usage: collector ADDRESS PORT FILE   (for instance: collector 127.0.0.1 8080 reports.jsonl)\n",
                   stderr);
        return 1;
    }
    char* end = nullptr;
    const unsigned long port = std::strtoul(argv[2], &end, 10);
    if (*argv[2] == '\0' || *end != '\0' || port > 65535) {
        std::fprintf(stderr, "collector: not a port: %s\n", argv[2]);
        return 1;
    }
    try {
        auto log = std::make_shared<ReportLog>(argv[3], stdout);
        Listener listener(argv[1], static_cast<unsigned short>(port));
        log->Note("collector: listening on " + std::string(argv[1]) + ":" + std::to_string(listener.Port())
                  + ", appending reports to " + argv[3]);
        for (;;) {
            sockaddr_in peer{};
            UniqueSocket connection = listener.Accept(peer);
            if (!connection) {
                Sleep(100);  // out of sockets for the moment: don't spin
                continue;
            }
            // Each connection on its own thread, which shares the log and ends by itself.
            std::thread(Serve, std::move(connection), PeerName(peer), log).detach();
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "collector: %s\n", error.what());
        return 1;
    }
}
