#pragma once
// The threads that run the dashboard's database work, each with a connection of its
// own, so that no query ever holds up a network thread (and with it the players'
// reports). Before each job the roll-ups catch up with the reports stored so far; while
// no job comes, the first worker keeps them caught up every few seconds.
#include "http/HttpServer.h"
#include "Rollup.h"
#include "storage/SqlConnection.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class QueryWorkers {
public:
    using Work = std::function<HttpResponse(SqlConnection&)>;
    using Done = std::function<void(HttpResponse)>;

    QueryWorkers(std::string location, unsigned count);
    // Finishes the jobs queued, then stops the threads.
    ~QueryWorkers();
    QueryWorkers(const QueryWorkers&) = delete;
    QueryWorkers& operator=(const QueryWorkers&) = delete;

    // done is called on a worker thread with work's answer, or with 503 when the
    // database failed.
    void Submit(Work work, Done done);

private:
    struct Job {
        Work work;
        Done done;
    };
    void Run(bool keepsCaughtUp);

    const std::string location_;
    Rollup rollup_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Runs work on a worker and resumes the calling coroutine, on its own executor, with the
// answer. (References and named awaitables only: see HttpServer.h on GCC 12.)
asio::awaitable<HttpResponse> OnWorker(QueryWorkers& workers, QueryWorkers::Work work);

// A JSON answer (never cached) and an error answer in the same form.
HttpResponse JsonResponse(unsigned status, const std::string& body);
HttpResponse JsonError(unsigned status, const std::string& message);
