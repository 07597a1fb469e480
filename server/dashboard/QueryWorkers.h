#pragma once
// The threads that run the dashboard's database work, each with a connection of its own,
// so that no query ever holds up a network thread (and with it the players' reports).
// The figures' threads read only (the roll-ups are the folder's: rollup/Folder.h); the
// team's write its own tables (people, sessions, tokens, links, the audit log). The work
// gives data; what becomes of it is the caller's business.
#include "storage/SqlConnection.h"

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;

class QueryWorkers {
public:
    // Runs on a worker with its connection.
    using Job = std::function<void(SqlConnection&)>;
    // Told what the job threw, or why there was no connection to run it on.
    using Failed = std::function<void(std::exception_ptr)>;

    // writes: connections that may write (else read-only ones, which a hot standby serves).
    QueryWorkers(std::string location, unsigned count, bool writes = false);
    // Finishes the jobs under way and drops those not begun (no one waits for their
    // answers any more: a server that drained has none left), then stops the threads.
    ~QueryWorkers();
    QueryWorkers(const QueryWorkers&) = delete;
    QueryWorkers& operator=(const QueryWorkers&) = delete;

    void Submit(Job job, Failed failed);

private:
    struct Queued {
        Job job;
        Failed failed;
    };
    void Run();

    const std::string location_;
    const bool writes_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Queued> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Runs work on a worker and resumes the calling coroutine, on its own executor, with
// what work gives; what it throws (DatabaseError when the database failed) is thrown
// there. (References and named awaitables only: see http/HttpMessages.h on GCC 12.)
template <class T> asio::awaitable<T> OnWorker(QueryWorkers& workers, std::function<T(SqlConnection&)> work)
{
    const auto executor = co_await asio::this_coro::executor;
    auto initiate = [&workers, &work, &executor](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        workers.Submit(
            [shared, executor, work = std::move(work)](SqlConnection& db) {
                asio::dispatch(executor,
                               [shared, result = work(db)]() mutable { (*shared)(nullptr, std::move(result)); });
            },
            [shared, executor](std::exception_ptr error) {
                asio::dispatch(executor, [shared, error] { (*shared)(error, T{}); });
            });
    };
    auto waiting =
        asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, T)>(initiate, asio::use_awaitable);
    T result = co_await std::move(waiting);
    co_return result;
}
