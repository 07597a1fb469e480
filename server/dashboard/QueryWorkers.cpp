#include "QueryWorkers.h"

#include "Log.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>

namespace {

constexpr auto kCatchUpEvery = std::chrono::seconds(5);

SqlOptions DashboardOptions(const std::string& location)
{
    SqlOptions options;
    options.location = location;
    options.purpose = "tallyserver dashboard";
    // The ingest writer holds SQLite's write lock for a batch at a time.
    options.lockWait = std::chrono::seconds(10);
    options.statementTimeout = std::chrono::seconds(300);
    return options;
}

}  // namespace

QueryWorkers::QueryWorkers(std::string location, unsigned count) : location_(std::move(location))
{
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this, i] { Run(i == 0); });
}

QueryWorkers::~QueryWorkers()
{
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void QueryWorkers::Submit(Work work, Done done)
{
    {
        const std::lock_guard lock(mutex_);
        queue_.push_back(Job{std::move(work), std::move(done)});
    }
    wake_.notify_one();
}

void QueryWorkers::Run(bool keepsCaughtUp)
{
    std::unique_ptr<SqlConnection> db;
    bool failing = false;
    // Opens the connection when there is none, then folds in the reports stored so far.
    auto ready = [&]() -> SqlConnection& {
        if (!db) db = OpenSqlConnection(DashboardOptions(location_));
        const std::int64_t folded = rollup_.CatchUp(*db);
        if (folded > 10000) LogLine(LogLevel::Info, "dashboard: folded " + std::to_string(folded) + " report ids in");
        if (failing) LogLine(LogLevel::Info, "dashboard: the database answers again");
        failing = false;
        return *db;
    };
    auto failed = [&](const std::exception& error) {
        // A failure once, not every few seconds while it lasts.
        if (!failing) LogLine(LogLevel::Error, std::string("dashboard: ") + error.what());
        failing = true;
        db.reset();
    };
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            const bool woken = wake_.wait_for(lock, kCatchUpEvery, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) {
                if (stopping_) return;
                if (!woken && keepsCaughtUp) {
                    lock.unlock();
                    try {
                        ready();
                    } catch (const std::exception& error) {
                        failed(error);
                    }
                }
                continue;
            }
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        HttpResponse answer;
        try {
            answer = job.work(ready());
        } catch (const DatabaseError& error) {
            failed(error);
            answer = JsonError(503, "the database is unavailable; try again");
            answer.headers.emplace_back("Retry-After", "10");
        } catch (const std::exception& error) {
            LogLine(LogLevel::Error, std::string("dashboard: ") + error.what());
            answer = JsonError(500, "the answer could not be made");
        }
        job.done(std::move(answer));
    }
}

asio::awaitable<HttpResponse> OnWorker(QueryWorkers& workers, QueryWorkers::Work work)
{
    const auto executor = co_await asio::this_coro::executor;
    auto initiate = [&workers, &work, &executor](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        workers.Submit(std::move(work), [shared, executor](HttpResponse answer) {
            asio::dispatch(executor, [shared, answer = std::move(answer)]() mutable { (*shared)(std::move(answer)); });
        });
    };
    auto waiting =
        asio::async_initiate<decltype(asio::use_awaitable), void(HttpResponse)>(initiate, asio::use_awaitable);
    HttpResponse answer = co_await std::move(waiting);
    co_return answer;
}

HttpResponse JsonResponse(unsigned status, const std::string& body)
{
    HttpResponse response;
    response.status = status;
    response.body = body;
    response.contentType = "application/json; charset=utf-8";
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

HttpResponse JsonError(unsigned status, const std::string& message)
{
    return JsonResponse(
        status, nlohmann::json{{"error", message}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}
