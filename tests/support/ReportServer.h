#pragma once
// A statistics server on 127.0.0.1 for tests: records every POST it receives and
// answers "200 OK", at once or after a delay. Each exchange has a thread of its own.
#include "LoopbackServer.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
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
    // Waits until at least count reports have arrived.
    bool WaitForReports(std::size_t count, std::chrono::milliseconds timeout) const;
    // Waits until the clients of at least count reports have read the answer and closed.
    bool WaitForClosedExchanges(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    void Exchange(UniqueSocket connection);

    std::chrono::milliseconds answerDelay;
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    bool stopping = false;
    std::vector<ReceivedReport> reports;
    std::size_t closedExchanges = 0;
    std::vector<std::thread> exchanges;
    LoopbackServer server;  // last: its threads use everything above
};
