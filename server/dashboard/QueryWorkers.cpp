/*
 * Runs queued database jobs on a fixed set of threads. Submit appends a job to the shared queue,
 * and a thread in Run takes the oldest and runs it on its own connection, outside the lock. mutex_
 * guards queue_ and stopping_. What a job throws goes to its failed callback, so the thread lives
 * on for the next one.
 */
#include "QueryWorkers.h"

#include "Log.h"
#include "ReadFailure.h"

#include <chrono>

namespace {

SqlOptions DashboardOptions(const std::string& location, bool writes)
{
    SqlOptions options;
    options.location = location;
    options.purpose = writes ? "tallyserver dashboard team" : "tallyserver dashboard";
    // The figures are only read: they can come from a hot standby.
    options.readOnly = !writes;
    // Exports read the reports of their range, however many.
    options.statementTimeout = std::chrono::seconds(300);
    return options;
}

}  // namespace

QueryWorkers::QueryWorkers(std::string location, unsigned count, bool writes)
    : location_(std::move(location)), writes_(writes)
{
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { Run(); });
}

QueryWorkers::~QueryWorkers()
{
    // Holds the jobs not begun until the threads have joined, so they are destroyed outside the
    // lock; their failed callbacks are not called.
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

void QueryWorkers::Run()
{
    std::unique_ptr<SqlConnection> db;
    bool failing = false;
    for (;;) {
        Queued next;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // The wait ends for a job or for stopping_, so an empty queue here means the end.
            if (queue_.empty()) return;
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            // Opened with the first job, and again after a DatabaseError has dropped it.
            if (!db) db = OpenSqlConnection(DashboardOptions(location_, writes_));
            next.job(*db);
            if (failing) LogLine(LogLevel::Info, "dashboard: the database answers again");
            failing = false;
        } catch (const DatabaseError& error) {
            // Taken before Explained, which needs the connection still open to query it; hence the
            // reset comes after.
            std::exception_ptr failure = std::current_exception();
            std::string said = error.what();
            if (db) {
                if (auto refused = Explained(*db, error)) {
                    said = refused->what();
                    failure = std::make_exception_ptr(std::move(*refused));
                }
            }
            // A failure once, not for every request while it lasts.
            if (!failing) LogLine(LogLevel::Error, "dashboard: " + said);
            failing = true;
            db.reset();
            next.failed(failure);
        } catch (...) {
            // Other exceptions say nothing about the database: the connection and failing stay as
            // they are.
            next.failed(std::current_exception());
        }
    }
}
