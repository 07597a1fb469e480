/*
 * Speaks HTTP over plain loopback sockets, so that tests control what is sent and see how a
 * connection ends. Fill is the one place that receives: it adds to buffered_ and notes the end of
 * the stream in ended_ and reset_. ReadAnswer takes one answer off the front of that buffer, and
 * WaitForEnd reads on until the peer closes. PlugInPost and Request wrap this up as one connection
 * for one request, and throw when no answer comes.
 */
#include "TestHttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

TestConnection::TestConnection(unsigned short port)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
}

TestConnection::~TestConnection()
{
    ::close(fd_);
}

// Never accepts: the kernel completes connections into the backlog, so a client connects and then
// hears nothing.
SilentListener::SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0))
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port was left at 0, so bind picks a free one and getsockname tells which.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0
        || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // The destructor does not run when a constructor throws, so the socket is closed here.
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error("cannot listen on a loopback port");
    }
    port_ = ntohs(address.sin_port);
}

SilentListener::~SilentListener()
{
    ::close(fd_);
}

bool TestConnection::Send(std::string_view bytes)
{
    while (!bytes.empty()) {
        // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
        // an error instead of a SIGPIPE that would end the test program.
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Receives once, up to 4096 bytes. False means either that time is up or that the stream has
// ended; callers tell the two apart by ended_.
bool TestConnection::Fill(std::chrono::steady_clock::time_point until)
{
    if (ended_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd wait{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) {
        ended_ = true;
        // Zero bytes mean an orderly close; a reset shows as this error.
        reset_ = got < 0 && errno == ECONNRESET;
        return false;
    }
    buffered_.append(chunk, static_cast<std::size_t>(got));
    return true;
}

std::optional<HttpAnswer> TestConnection::ReadAnswer(std::chrono::milliseconds timeout, bool toHead)
{
    // One deadline covers head and body together.
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::size_t headEnd;
    while ((headEnd = buffered_.find("\r\n\r\n")) == std::string::npos) {
        if (!Fill(until)) return std::nullopt;
    }
    HttpAnswer answer;
    // Keeps the line break of the last header, so that each line of head ends in one; the blank
    // line is dropped.
    answer.head = buffered_.substr(0, headEnd + 2);
    buffered_.erase(0, headEnd + 4);
    const auto space = answer.head.find(' ');
    // In "HTTP/1.1 200 OK" the first space is followed by 200, where atoi stops at the next space.
    answer.status = space == std::string::npos ? 0 : std::atoi(answer.head.c_str() + space + 1);
    std::size_t length = 0;
    // Without a length in one of these two spellings the body is left empty and any bytes of it
    // stay in the buffer.
    for (std::string name : {"Content-Length: ", "content-length: "}) {
        if (const auto at = answer.head.find(name); at != std::string::npos) {
            length = std::strtoul(answer.head.c_str() + at + name.size(), nullptr, 10);
        }
    }
    // An answer to HEAD may state a length but carries no body; waiting for one would run into the
    // timeout.
    if (toHead) length = 0;
    while (buffered_.size() < length) {
        if (!Fill(until)) return std::nullopt;
    }
    answer.body = buffered_.substr(0, length);
    buffered_.erase(0, length);
    return answer;
}

TestConnection::End TestConnection::WaitForEnd(std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!ended_) {
        // Fill failed without an end of stream, so the time ran out with the connection still
        // open.
        if (!Fill(until) && !ended_) return End::Open;
    }
    return reset_ ? End::Reset : End::Closed;
}

// Reading SO_ERROR also clears it, so a second call gives 0 unless a new error has come.
int TestConnection::PendingError() const
{
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
    return error;
}

// Content-Length counts the body alone, not the line break sent after it.
std::vector<std::string> PlugInPieces(const std::string& host, const std::string& path, const std::string& body)
{
    std::vector<std::string> pieces = {
        "POST ",
        "/",
        path,
        " HTTP/1.0\r\n",
        "Accept: */*\r\n",
        "User-Agent: Mozilla/4.0\r\n",
        "Content-Length: " + std::to_string(body.size()) + "\r\n",
        "Accept-Language: en-us\r\n",
        "Host: ",
        host,
        "\r\n",
        "\r\n",
        body,
        "\r\n",
    };
    // The slash is sent only when the path lacks one.
    if (path.starts_with("/")) pieces.erase(pieces.begin() + 1);
    return pieces;
}

HttpAnswer PlugInPost(unsigned short port, const std::string& path, const std::string& body)
{
    TestConnection connection(port);
    // Send's result is not looked at: a server may answer and close before it has read everything,
    // and ReadAnswer decides.
    for (const std::string& piece : PlugInPieces("127.0.0.1", path, body)) connection.Send(piece);
    auto answer = connection.ReadAnswer();
    if (!answer) throw std::runtime_error("no answer to the plug-in's request");
    return *answer;
}

HttpAnswer Request(unsigned short port, const std::string& method, const std::string& path, const std::string& body,
                   const std::string& extraHeaders)
{
    TestConnection connection(port);
    // extraHeaders must end each line with \r\n, as the blank line follows directly. A POST states
    // its length even when it is 0; other methods do so only with a body.
    connection.Send(
        method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extraHeaders
        + (body.empty() && method != "POST" ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") + "\r\n"
        + body);
    auto answer = connection.ReadAnswer(std::chrono::seconds(30), method == "HEAD");
    if (!answer) throw std::runtime_error("no answer to " + method + " " + path);
    return *answer;
}
