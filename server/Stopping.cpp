/*
 * Turns a signal or a reported failure into one drain of the listeners, bounded by a timer. Watch
 * keeps the servers and arms the signal wait; Begin then runs on the strand, so its flags and
 * counter need no lock.
 */
#include "Stopping.h"

#include "Log.h"

#include <csignal>

Stopping::Stopping(asio::io_context& io, std::chrono::milliseconds drainTimeout)
    : io_(io), strand_(asio::make_strand(io)), signals_(strand_, SIGTERM, SIGINT), deadline_(strand_),
      drainTimeout_(drainTimeout)
{}

void Stopping::Watch(std::vector<std::unique_ptr<HttpServer>>& servers)
{
    servers_ = &servers;
    signals_.async_wait([this](const boost::system::error_code& error, int number) {
        if (error) return;
        Begin(std::string("stopping on ") + (number == SIGTERM ? "SIGTERM" : "SIGINT")
              + ": finishing the requests in flight");
    });
}

void Stopping::Fail(std::string failure)
{
    asio::post(strand_, [this, failure = std::move(failure)] {
        if (begun_) return;
        failed_ = true;
        LogLine(LogLevel::Error, failure);
        Begin("stopping: finishing the requests in flight");
    });
}

void Stopping::Begin(const std::string& line)
{
    // A second signal or failure must not drain twice or restart the deadline.
    if (begun_ || servers_ == nullptr) return;
    begun_ = true;
    signals_.cancel();
    LogLine(LogLevel::Info, line);
    deadline_.expires_after(drainTimeout_);
    deadline_.async_wait([this](const boost::system::error_code& expired) {
        if (expired) return;
        LogLine(LogLevel::Warning, "requests still in flight after the drain timeout; stopping anyway");
        clean_ = false;
        io_.stop();
    });
    draining_ = servers_->size();
    for (auto& server : *servers_) {
        server->Drain([this] {
            asio::post(strand_, [this] {
                // With two servers the second callback reaches 0; cancelling the timer keeps it
                // from stopping the io_context and marking the stop unclean.
                if (--draining_ == 0) deadline_.cancel();
            });
        });
    }
}
