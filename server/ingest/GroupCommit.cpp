#include "GroupCommit.h"

#include "Log.h"

#include <chrono>

GroupCommit::GroupCommit(std::vector<std::unique_ptr<ReportStore>> stores, bool migrated, Metrics& metrics,
                         std::size_t maxBatch, Deliver deliver, Unusable unusable)
    : stores_(std::move(stores)), metrics_(metrics), deliver_(std::move(deliver)), unusable_(std::move(unusable)),
      maxBatch_(maxBatch), healthy_(migrated)
{
    metrics_.DatabaseUp(migrated);
    for (auto& store : stores_) writers_.emplace_back([this, &store, migrated] { Run(*store, migrated); });
}

GroupCommit::~GroupCommit()
{
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& writer : writers_) writer.join();
}

void GroupCommit::Submit(Report report, Done done)
{
    Push(Item{std::move(report), std::move(done)});
}

void GroupCommit::Submit(Reject reject, Done done)
{
    Push(Item{std::move(reject), std::move(done)});
}

void GroupCommit::Push(Item item)
{
    metrics_.Pending(1);
    {
        const std::lock_guard lock(mutex_);
        queue_.push_back(std::move(item));
    }
    wake_.notify_one();
}

bool GroupCommit::Healthy() const
{
    const std::lock_guard lock(mutex_);
    return healthy_;
}

void GroupCommit::SetHealthy(bool up, const std::string& name)
{
    bool cameBack = false;
    {
        const std::lock_guard lock(mutex_);
        cameBack = up && !healthy_;
        healthy_ = up;
    }
    metrics_.DatabaseUp(up);
    if (cameBack) LogLine(LogLevel::Info, "database " + name + " is available");
}

void GroupCommit::Run(ReportStore& store, bool ready)
{
    // Connects and migrates when that has not succeeded yet; throws when it fails.
    auto makeReady = [&] {
        if (ready) return;
        try {
            store.Migrate();
        } catch (const DatabaseError& error) {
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
            if (queue_.empty() && stopping_) return;
            checkOnly = !waited;
            const std::size_t take = std::min(queue_.size(), maxBatch_);
            batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.begin() + take));
            queue_.erase(queue_.begin(), queue_.begin() + take);
        }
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
        SetHealthy(stored, store.Name());
        metrics_.Pending(-static_cast<std::int64_t>(batch.size()));
        std::vector<Done> outcomes;
        outcomes.reserve(batch.size());
        for (Item& item : batch) outcomes.push_back(std::move(item.done));
        batch.clear();
        deliver_([outcomes = std::move(outcomes), stored] {
            for (const Done& done : outcomes) done(stored);
        });
    }
}
