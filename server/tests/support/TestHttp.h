#pragma once
// A client over plain sockets that sends exactly the bytes a test gives it: the
// plug-in's request, slow or broken requests, several requests on one connection.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct HttpAnswer {
    int status = 0;
    std::string head;
    std::string body;
};

class TestConnection {
public:
    explicit TestConnection(unsigned short port);
    ~TestConnection();
    TestConnection(const TestConnection&) = delete;
    TestConnection& operator=(const TestConnection&) = delete;

    // False when the server has closed or reset the connection.
    bool Send(std::string_view bytes);
    // One answer: the head up to its empty line, then Content-Length bytes of body
    // (none for an answer to HEAD).
    std::optional<HttpAnswer> ReadAnswer(std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                         bool toHead = false);

    enum class End { Closed, Reset, Open };
    // Reads (and drops) until the server ends the connection or the time is up.
    End WaitForEnd(std::chrono::milliseconds timeout);
    // The socket's pending error: ECONNRESET after the server reset the connection.
    int PendingError() const;

private:
    bool Fill(std::chrono::steady_clock::time_point until);
    int fd_ = -1;
    std::string buffered_;
    bool ended_ = false;
    bool reset_ = false;
};

// A loopback port taken by a socket that listens and never accepts: a port in use, or a
// server that is reached and never answers.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    unsigned short Port() const { return port_; }

private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

// The plug-in's request, as the pieces it sends one by one: HTTP/1.0, its fixed header
// lines, the host text without a port unless given one, CR LF after the body.
std::vector<std::string> PlugInPieces(const std::string& host, const std::string& path, const std::string& body);

// Sends the plug-in's pieces and reads the answer until the server closes.
HttpAnswer PlugInPost(unsigned short port, const std::string& path, const std::string& body);
// One HTTP/1.1 request with "Connection: close".
HttpAnswer Request(unsigned short port, const std::string& method, const std::string& path,
                   const std::string& body = "", const std::string& extraHeaders = "");
