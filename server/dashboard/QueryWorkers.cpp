#include "QueryWorkers.h"

#include "Log.h"

#include <chrono>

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
    std::deque<Queued> dropped;
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void QueryWorkers::Submit(Job job, Failed failed)
{
    {
        const std::lock_guard lock(mutex_);
        queue_.push_back(Queued{std::move(job), std::move(failed)});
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
        Queued next;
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
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            next.job(ready());
        } catch (const DatabaseError& error) {
            failed(error);
            next.failed(std::current_exception());
        } catch (...) {
            next.failed(std::current_exception());
        }
    }
}
