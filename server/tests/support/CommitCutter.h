#pragma once
// A loopback TCP proxy in front of a PostgreSQL server that cuts a client's connection at
// its next COMMIT: after passing the COMMIT on (the server commits; the client never hears
// of it), or before (the server never sees it). Every other byte passes as it is.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CommitCutter {
public:
    enum class Cut { AfterCommit, BeforeCommit };

    explicit CommitCutter(unsigned short upstream);
    ~CommitCutter();
    CommitCutter(const CommitCutter&) = delete;
    CommitCutter& operator=(const CommitCutter&) = delete;

    unsigned short Port() const { return port_; }
    // The next COMMIT on any connection is cut so.
    void CutNext(Cut how);
    // Cuts made so far.
    int Cuts() const { return cuts_; }

private:
    void Accept();
    void Relay(int client);
    // Whether data (from a client) holds the cut's COMMIT; where it begins.
    bool TakeCut(const std::string& data, std::size_t& at, Cut& how);

    unsigned short upstream_;
    unsigned short port_ = 0;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::mutex mutex_;
    bool armed_ = false;
    Cut how_ = Cut::AfterCommit;
    std::atomic<int> cuts_{0};
    std::vector<std::jthread> relays_;
    std::jthread acceptor_;
};
