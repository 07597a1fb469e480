/*
 * Gathers reports and rejects in a queue and stores them in batches on writer threads, one for
 * each store. Push queues an item with its ticket; Run takes a batch, stores it without holding
 * the lock, updates the health and hands the callbacks to deliver_. mutex_ guards the queue, the
 * stop flag, the health and the times at which batches began. An item's ticket, an atomic, settles
 * whether its submitter or a writer gets it.
 */
#include "GroupCommit.h"

#include "Log.h"

#include <algorithm>
#include <chrono>

// Withdraw and Take both move the state away from Queued, in one atomic step, so just one of them
// can succeed. A withdrawn item stays in the queue until a writer sorts it out.
bool GroupCommit::Ticket::Withdraw()
{
    State expected = Queued;
    return state_.compare_exchange_strong(expected, Withdrawn);
}

bool GroupCommit::Ticket::Take()
{
    State expected = Queued;
    return state_.compare_exchange_strong(expected, Taken);
}

GroupCommit::GroupCommit(std::vector<std::unique_ptr<ReportStore>> stores, bool migrated, Metrics& metrics,
                         std::size_t maxBatch, std::chrono::milliseconds stall, Deliver deliver, Unusable unusable)
    : stores_(std::move(stores)), metrics_(metrics), deliver_(std::move(deliver)), unusable_(std::move(unusable)),
      maxBatch_(maxBatch), stall_(stall), healthy_(migrated), storing_(stores_.size())
{
    metrics_.DatabaseUp(migrated);
    // The threads start last, when everything they use is built; storing_ already has its full
    // size.
    for (std::size_t i = 0; i < stores_.size(); ++i) {
        writers_.emplace_back([this, i, migrated] { Run(i, *stores_[i], migrated); });
    }
}

GroupCommit::~GroupCommit()
{
    {
        // Set under the lock, so that a writer can't miss it between testing its condition and
        // going to sleep.
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& writer : writers_) writer.join();
}

std::shared_ptr<GroupCommit::Ticket> GroupCommit::Submit(Report report, Done done)
{
    return Push(std::move(report), std::move(done));
}

std::shared_ptr<GroupCommit::Ticket> GroupCommit::Submit(Reject reject, Done done)
{
    return Push(std::move(reject), std::move(done));
}

std::shared_ptr<GroupCommit::Ticket> GroupCommit::Push(std::variant<Report, Reject> what, Done done)
{
    auto ticket = std::make_shared<Ticket>();
    // Counted before the item is queued, so that a writer can't subtract it first.
    metrics_.Pending(1);
    {
        const std::lock_guard lock(mutex_);
        // The time is taken under the lock, which keeps the queue in order of age; Healthy relies
        // on the front being the oldest.
        queue_.push_back(Item{std::move(what), std::move(done), ticket, Clock::now()});
    }
    wake_.notify_one();
    return ticket;
}

bool GroupCommit::Healthy() const
{
    const std::lock_guard lock(mutex_);
    if (!healthy_) return false;
    // A write that hangs (a database host that stopped answering) fails nothing: it is told
    // by how long the oldest item has waited.
    const auto since = Clock::now() - stall_;
    if (!queue_.empty() && queue_.front().queued < since) return false;
    // Batches being stored have left the queue, so their start times are checked too; an idle
    // writer has none.
    return std::none_of(storing_.begin(), storing_.end(),
                        [since](const auto& started) { return started && *started < since; });
}

void GroupCommit::SetHealthy(bool up, const std::string& name)
{
    bool cameBack = false;
    {
        const std::lock_guard lock(mutex_);
        // Compared and set under one lock, so of several writers only one logs the return.
        cameBack = up && !healthy_;
        healthy_ = up;
    }
    metrics_.DatabaseUp(up);
    if (cameBack) LogLine(LogLevel::Info, "database " + name + " is available");
}

void GroupCommit::Run(std::size_t writer, ReportStore& store, bool ready)
{
    // Connects and migrates when that has not succeeded yet; throws when it fails.
    auto makeReady = [&] {
        if (ready) return;
        try {
            store.Migrate();
        } catch (const DatabaseError& error) {
            // The error is thrown on even so, and the batch at hand fails like any other.
            if (!WillPass(error) && unusable_) unusable_(error);
            throw;
        }
        ready = true;
    };
    using namespace std::chrono_literals;
    std::vector<Item> batch;
    std::vector<Report> reports;
    std::vector<Reject> rejects;
    for (;;) {
        bool checkOnly = false;
        {
            std::unique_lock lock(mutex_);
            // While the database is failing, look at it every second so that health
            // comes back without waiting for a report.
            const bool waited =
                wake_.wait_for(lock, healthy_ ? 3600s : 1s, [&] { return !queue_.empty() || stopping_; });
            // Stops only once the queue is empty, so what was queued before the stop is still
            // stored.
            if (queue_.empty() && stopping_) return;
            checkOnly = !waited;
            // With 700 items queued and a maximum of 500, this takes the oldest 500 and leaves 200
            // for the next round or another writer.
            const std::size_t take = std::min(queue_.size(), maxBatch_);
            batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.begin() + take));
            queue_.erase(queue_.begin(), queue_.begin() + take);
            // Items whose submitter gave up waiting stay out of the batch (never stored).
            const auto kept =
                std::stable_partition(batch.begin(), batch.end(), [](const Item& item) { return item.ticket->Take(); });
            // Withdrawn items are uncounted here, the others after the store: of 10 taken with 2
            // withdrawn, 2 now and 8 later.
            metrics_.Pending(-static_cast<std::int64_t>(batch.end() - kept));
            batch.erase(kept, batch.end());
            // Set under the same lock that emptied the queue, so Healthy sees no gap between
            // waiting and being stored.
            if (!batch.empty()) storing_[writer] = Clock::now();
        }
        // All the items taken had been withdrawn.
        if (batch.empty() && !checkOnly) continue;
        if (checkOnly) {
            try {
                makeReady();
                store.Check();
                SetHealthy(true, store.Name());
            } catch (const std::exception&) {
                // Logged when it began to fail; each failing report logs again.
            }
            continue;
        }

        reports.clear();
        rejects.clear();
        for (Item& item : batch) {
            if (auto* report = std::get_if<Report>(&item.what)) {
                reports.push_back(std::move(*report));
            } else {
                rejects.push_back(std::move(std::get<Reject>(item.what)));
            }
        }
        bool stored = false;
        try {
            // A failure here or in Store fails the whole batch: every item in it is told false.
            makeReady();
            const auto started = std::chrono::steady_clock::now();
            store.Store(reports, rejects);
            stored = true;
            metrics_.CommitDone(batch.size(), std::chrono::steady_clock::now() - started);
        } catch (const std::exception& error) {
            std::string what = reports.empty() ? "" : Counted(reports.size(), "report", "reports");
            if (!rejects.empty()) what += (what.empty() ? "" : " and ") + Counted(rejects.size(), "reject", "rejects");
            LogLine(LogLevel::Error, "could not store " + what + ": " + error.what());
        }
        {
            const std::lock_guard lock(mutex_);
            // Cleared after a failure too, or Healthy would go on seeing a batch that never ends.
            storing_[writer].reset();
        }
        SetHealthy(stored, store.Name());
        metrics_.Pending(-static_cast<std::int64_t>(batch.size()));
        std::vector<Done> outcomes;
        outcomes.reserve(batch.size());
        for (Item& item : batch) outcomes.push_back(std::move(item.done));
        batch.clear();
        // The closure owns the callbacks, so it doesn't depend on batch, which the next round
        // fills again.
        deliver_([outcomes = std::move(outcomes), stored] {
            for (const Done& done : outcomes) done(stored);
        });
    }
}
