/*
 * Sits between a PostgreSQL client and its server on the loopback address and, when armed, breaks
 * one connection at a COMMIT. The acceptor thread gives each client a relay, which copies bytes
 * both ways. CutNext arms a cut; the first relay that then reads a COMMIT from its client takes
 * it, passes the message on or holds it back, and ends that connection. Closing the writing end of
 * stop_ tells the threads to finish.
 */
#include "CommitCutter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace {

// A simple-query message "COMMIT": 'Q', its length (4 + 7), the text and its NUL.
const std::string kCommit("Q\0\0\0\x0b"
                          "COMMIT\0",
                          12);

// Loops since send may take only a part. MSG_NOSIGNAL turns a closed peer into a false result
// instead of a SIGPIPE.
bool SendAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

int ConnectTo(unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

CommitCutter::CommitCutter(unsigned short upstream) : upstream_(upstream)
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left 0, so the system picks a free one; getsockname writes it back into
    // address.
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0
        || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ::pipe(stop_) != 0) {
        throw std::runtime_error("the proxy cannot listen");
    }
    port_ = ntohs(address.sin_port);
    // Started last, when the listener and the stop pipe it polls are ready.
    acceptor_ = std::jthread([this] { Accept(); });
}

CommitCutter::~CommitCutter()
{
    ::close(stop_[1]);  // every relay and the acceptor see it and end
    // Joined before relays_ is touched, as this thread adds to it. The descriptors the threads
    // poll are closed after that.
    acceptor_.join();
    relays_.clear();
    ::close(stop_[0]);
    ::close(listener_);
}

void CommitCutter::CutNext(Cut how)
{
    const std::lock_guard lock(mutex_);
    // Holds a single cut: arming again before it was taken only replaces how.
    armed_ = true;
    how_ = how;
}

bool CommitCutter::TakeCut(const std::string& data, std::size_t& at, Cut& how)
{
    const std::lock_guard lock(mutex_);
    // Test and disarm happen under one lock, so two relays cannot take the same cut.
    if (!armed_) return false;
    at = data.find(kCommit);
    if (at == std::string::npos) return false;
    armed_ = false;
    how = how_;
    return true;
}

void CommitCutter::Accept()
{
    for (;;) {
        pollfd wait[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(wait, 2, -1) < 0) continue;
        // Nothing is ever read from the pipe, so the hang-up stays visible to the other threads
        // too.
        if (wait[1].revents != 0) return;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        relays_.emplace_back([this, client] { Relay(client); });
    }
}

void CommitCutter::Relay(int client)
{
    const int server = ConnectTo(upstream_);
    char buffer[65536];
    // When the upstream refuses, the loop is skipped and the client is just closed.
    bool open = server >= 0;
    while (open) {
        pollfd wait[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(wait, 3, -1) < 0) continue;
        if (wait[2].revents != 0) break;
        // Hang-ups and errors count as well; recv then returns 0 or less and ends the relay.
        if (wait[0].revents != 0) {
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            const std::string data(buffer, static_cast<std::size_t>(got));
            std::size_t at = 0;
            Cut how{};
            if (TakeCut(data, at, how)) {
                // With COMMIT at byte 20, AfterCommit passes 32 bytes, the 12 of the message
                // included; otherwise 20, and the server sees the connection end inside an open
                // transaction.
                const std::size_t passed = how == Cut::AfterCommit ? at + kCommit.size() : at;
                SendAll(server, data.data(), passed);
                ++cuts_;
                // The client hears nothing more; the server reads to its end, so that it
                // commits (or rolls back) and closes first.
                ::shutdown(client, SHUT_RDWR);
                ::shutdown(server, SHUT_WR);
                // Replies, such as the one to the COMMIT, are read and dropped until the server
                // closes.
                while (::recv(server, buffer, sizeof buffer, 0) > 0) {}
                break;
            }
            open = SendAll(server, data.data(), data.size());
        }
        // Skipped when passing on to the server has just failed.
        if (open && wait[1].revents != 0) {
            const ssize_t got = ::recv(server, buffer, sizeof buffer, 0);
            open = got > 0 && SendAll(client, buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(client);
    if (server >= 0) ::close(server);
}
