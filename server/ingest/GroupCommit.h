#pragma once
// The writers: reports and rejects from every connection wait in a queue, and a writer
// thread stores all that has gathered in one transaction with one sync, then tells each
// its outcome. While a batch commits, the next one gathers; so the more clients send at
// once, the more reports share a sync. SQLite has one writer; on PostgreSQL more, each on
// a connection of its own, take the next batches while the first waits for its sync, so
// that a report waits for one sync rather than for the end of another batch's too.
#include "Metrics.h"
#include "Report.h"
#include "storage/ReportStore.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

class GroupCommit {
public:
    // Told whether the item is durable (true) or not.
    using Done = std::function<void(bool stored)>;
    // An item handed in: its submitter may take it back while no writer has taken it.
    class Ticket {
    public:
        // True when the item is back: it is never stored, and its Done is never called.
        bool Withdraw();

    private:
        friend class GroupCommit;
        enum State { Queued, Taken, Withdrawn };
        // A writer's take, false when the item was withdrawn first.
        bool Take();
        std::atomic<State> state_{Queued};
    };
    // Runs the outcomes of a batch, all in one go: on the network threads, so that a
    // batch wakes one of them rather than one for each report.
    using Deliver = std::function<void(std::function<void()> outcomes)>;

    // Told, on a writer's thread, when the database that was never ready turns out to be
    // unusable as it is (a wrong password, a missing privilege): waiting will not mend it.
    using Unusable = std::function<void(const DatabaseError& error)>;

    // A writer for each store. migrated: the schema is known to be current; else each
    // writer migrates before its first batch, and again after each failure until it
    // succeeds. stall: how long an item may wait (queued, or in a batch being stored)
    // before the writes count as stalled (Healthy).
    GroupCommit(std::vector<std::unique_ptr<ReportStore>> stores, bool migrated, Metrics& metrics, std::size_t maxBatch,
                std::chrono::milliseconds stall, Deliver deliver, Unusable unusable = {});
    // Stores what is queued, then stops the writer.
    ~GroupCommit();
    GroupCommit(const GroupCommit&) = delete;
    GroupCommit& operator=(const GroupCommit&) = delete;

    std::shared_ptr<Ticket> Submit(Report report, Done done);
    std::shared_ptr<Ticket> Submit(Reject reject, Done done);

    // Whether the database took the last batch (or check) without failing, and nothing has
    // waited longer than the stall time since.
    bool Healthy() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Item {
        std::variant<Report, Reject> what;
        Done done;
        std::shared_ptr<Ticket> ticket;
        Clock::time_point queued;
    };

    void Run(std::size_t writer, ReportStore& store, bool ready);
    std::shared_ptr<Ticket> Push(std::variant<Report, Reject> what, Done done);
    void SetHealthy(bool up, const std::string& name);

    std::vector<std::unique_ptr<ReportStore>> stores_;
    Metrics& metrics_;
    const Deliver deliver_;
    const Unusable unusable_;
    const std::size_t maxBatch_;
    const std::chrono::milliseconds stall_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Item> queue_;
    bool stopping_ = false;
    bool healthy_;
    // Per writer: since when its batch is being stored (none: idle).
    std::vector<std::optional<Clock::time_point>> storing_;
    std::vector<std::thread> writers_;
};
