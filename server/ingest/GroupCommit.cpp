#include "GroupCommit.h"

#include "Log.h"

#include <chrono>

GroupCommit::GroupCommit(std::unique_ptr<ReportStore> store, bool migrated, Metrics& metrics, std::size_t maxBatch,
                         Deliver deliver, Unusable unusable)
    : store_(std::move(store)), metrics_(metrics), deliver_(std::move(deliver)), unusable_(std::move(unusable)),
      maxBatch_(maxBatch), ready_(migrated), healthy_(migrated)
{
    metrics_.DatabaseUp(migrated);
    writer_ = std::thread([this] { Run(); });
}

GroupCommit::~GroupCommit()
{
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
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

void GroupCommit::SetHealthy(bool up)
{
    bool cameBack = false;
    {
        const std::lock_guard lock(mutex_);
        cameBack = up && !healthy_;
        healthy_ = up;
    }
    metrics_.DatabaseUp(up);
    if (cameBack) LogLine(LogLevel::Info, "database " + store_->Name() + " is available");
}

void GroupCommit::MakeReady()
{
    if (ready_) return;
    try {
        store_->Migrate();
    } catch (const DatabaseError& error) {
        if (!WillPass(error) && unusable_) unusable_(error);
        throw;
    }
    ready_ = true;
}

void GroupCommit::Run()
{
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
                MakeReady();
                store_->Check();
                SetHealthy(true);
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
            MakeReady();
            const auto started = std::chrono::steady_clock::now();
            store_->Store(reports, rejects);
            stored = true;
            metrics_.CommitDone(batch.size(), std::chrono::steady_clock::now() - started);
        } catch (const std::exception& error) {
            std::string what = reports.empty() ? "" : Counted(reports.size(), "report", "reports");
            if (!rejects.empty()) what += (what.empty() ? "" : " and ") + Counted(rejects.size(), "reject", "rejects");
            LogLine(LogLevel::Error, "could not store " + what + ": " + error.what());
        }
        SetHealthy(stored);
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
