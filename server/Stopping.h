#pragma once
// How the server stops, on a strand of its own: on SIGTERM or SIGINT, or on a failure
// that serving on will not mend, every listener drains until the drain timeout. Each
// listener's last connection counts down the listeners still draining, from whichever
// network thread it closed on.
#include "http/HttpServer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

class Stopping {
public:
    Stopping(asio::io_context& io, std::chrono::milliseconds drainTimeout);

    // Stops these servers on a signal or a failure; call before the io_context runs.
    void Watch(std::vector<std::unique_ptr<HttpServer>>& servers);
    // From any thread: logs the failure and stops, unless a stop has begun; the stop is
    // then not clean.
    void Fail(std::string failure);
    // Read once every network thread has ended: whether every request in flight was
    // answered; whether a failure stopped the server.
    bool Clean() const { return clean_; }
    bool Failed() const { return failed_; }

private:
    void Begin(const std::string& line);

    asio::io_context& io_;
    asio::strand<asio::io_context::executor_type> strand_;
    asio::signal_set signals_;
    asio::steady_timer deadline_;
    const std::chrono::milliseconds drainTimeout_;
    // On the strand:
    std::vector<std::unique_ptr<HttpServer>>* servers_ = nullptr;
    std::size_t draining_ = 0;
    bool begun_ = false;
    bool failed_ = false;
    bool clean_ = true;
};
