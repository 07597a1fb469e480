#pragma once
// A statistics server on 127.0.0.1 for tests: records every POST it receives and
// answers "200 OK", at once or after a delay.
#include <winsock2.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ReceivedReport {
    std::string requestLine;
    std::string body;
    std::chrono::steady_clock::time_point at;  // when the body was complete
};

class ReportServer {
public:
    explicit ReportServer(std::chrono::milliseconds answerDelay = std::chrono::milliseconds(0));
    ~ReportServer();
    ReportServer(const ReportServer&) = delete;
    ReportServer& operator=(const ReportServer&) = delete;

    // "http://127.0.0.1:PORT/path"
    std::string Url(const std::string& path = "stats/report") const;
    std::vector<ReceivedReport> Reports() const;
    // Polls until at least count reports have arrived.
    bool WaitForReports(std::size_t count, std::chrono::milliseconds timeout) const;
    // Polls until the clients of at least count reports have read the answer and closed.
    bool WaitForClosedExchanges(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    void Accept();
    void Serve(SOCKET connection);

    std::chrono::milliseconds answerDelay;
    WSADATA winsock{};
    SOCKET listener = INVALID_SOCKET;
    std::uint16_t port = 0;
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    bool stopping = false;
    std::vector<ReceivedReport> reports;
    std::size_t closedExchanges = 0;
    std::vector<std::thread> connections;
    std::thread acceptor;
};
