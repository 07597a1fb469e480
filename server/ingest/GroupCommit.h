#pragma once
// The one writer: reports and rejects from every connection wait in a queue, and one
// thread stores all that has gathered in one transaction with one sync, then tells each
// its outcome. While a batch commits, the next one gathers; so the more clients send at
// once, the more reports share a sync.
#include "Metrics.h"
#include "Report.h"
#include "storage/ReportStore.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

class GroupCommit {
public:
    // Told whether the item is durable (true) or not.
    using Done = std::function<void(bool stored)>;
    // Runs the outcomes of a batch, all in one go: on the network threads, so that a
    // batch wakes one of them rather than one for each report.
    using Deliver = std::function<void(std::function<void()> outcomes)>;

    // Told, on the writer's thread, when the database that was never ready turns out to be
    // unusable as it is (a wrong password, a missing privilege): waiting will not mend it.
    using Unusable = std::function<void(const DatabaseError& error)>;

    // migrated: the schema is known to be current; else the writer migrates before its
    // first batch, and again after each failure until it succeeds.
    GroupCommit(std::unique_ptr<ReportStore> store, bool migrated, Metrics& metrics, std::size_t maxBatch,
                Deliver deliver, Unusable unusable = {});
    // Stores what is queued, then stops the writer.
    ~GroupCommit();
    GroupCommit(const GroupCommit&) = delete;
    GroupCommit& operator=(const GroupCommit&) = delete;

    void Submit(Report report, Done done);
    void Submit(Reject reject, Done done);

    // Whether the database took the last batch (or check) without failing.
    bool Healthy() const;

private:
    struct Item {
        std::variant<Report, Reject> what;
        Done done;
    };

    void Run();
    void Push(Item item);
    void SetHealthy(bool up);
    // Connects and migrates when that has not succeeded yet; throws when it fails.
    void MakeReady();

    std::unique_ptr<ReportStore> store_;
    Metrics& metrics_;
    const Deliver deliver_;
    const Unusable unusable_;
    const std::size_t maxBatch_;
    bool ready_;  // writer thread only

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Item> queue_;
    bool stopping_ = false;
    bool healthy_;
    std::thread writer_;
};
