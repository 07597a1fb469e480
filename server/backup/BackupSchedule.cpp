/*
 * Keeps one background thread that sleeps until a copy is due, has BackUpSqlite make it, reports
 * the outcome and sets the next due time from it. The constructor fills the metrics from the
 * newest copy in the folder before it starts the thread. The destructor sets stopping_ under
 * mutex_, wakes the sleep and joins. A copy under way polls that same flag through Stopping(), so
 * one signal ends both a wait and a copy.
 */
#include "BackupSchedule.h"

#include "Clock.h"
#include "Log.h"
#include "SqliteBackup.h"

#include <algorithm>

namespace {

// A copy that failed is tried again after this long, or at the next one's time if sooner.
constexpr std::chrono::milliseconds kRetry = std::chrono::minutes(5);

std::string Megabytes(std::uintmax_t bytes)
{
    // Half a MiB is added before the division to round to the nearest: 1572864 bytes (1.5 MiB)
    // print as 2 MiB, and less than 512 KiB as 0 MiB.
    return std::to_string((bytes + 512 * 1024) / (1024 * 1024)) + " MiB";
}

}  // namespace

BackupSchedule::BackupSchedule(std::string database, const MachineKey& key, std::filesystem::path folder,
                               std::chrono::milliseconds every, std::size_t keep, Metrics& metrics)
    : database_(std::move(database)), key_(key), folder_(std::move(folder)), every_(every), keep_(keep),
      metrics_(metrics)
{
    metrics_.BackupsEnabled();
    const auto copies = BackupsIn(folder_, database_);
    // The time can be dereferenced unasked: BackupsIn lists only files whose names BackupTakenAt
    // could read for this database.
    if (!copies.empty()) metrics_.BackupMade(*BackupTakenAt(copies.back(), database_));
    thread_ = std::thread([this] { Run(); });
}

BackupSchedule::~BackupSchedule()
{
    {
        // Set under the mutex, so that Run cannot find the flag false and then fall asleep after
        // the notify has passed.
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

bool BackupSchedule::Stopping()
{
    const std::lock_guard lock(mutex_);
    return stopping_;
}

void BackupSchedule::Run()
{
    // Due as far after the newest copy as the interval says; at once when there is none.
    const auto copies = BackupsIn(folder_, database_);
    std::int64_t dueMs = copies.empty() ? NowMillis() : *BackupTakenAt(copies.back(), database_) + every_.count();
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            const auto wait = std::chrono::milliseconds(std::max<std::int64_t>(dueMs - NowMillis(), 0));
            // True only when stopping; a timeout gives false and goes on to the copy. The block
            // ends first, because Stopping() locks the same mutex during the copy.
            if (wake_.wait_for(lock, wait, [this] { return stopping_; })) return;
        }
        const auto started = std::chrono::steady_clock::now();
        try {
            const BackupMade made = BackUpSqlite(database_, key_, folder_, keep_, [this] { return Stopping(); });
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            metrics_.BackupMade(made.takenAtMs);
            LogLine(LogLevel::Info,
                    "backed up to " + made.file.string() + " (" + Megabytes(made.bytes) + ", checked, "
                        + std::to_string(took.count()) + " ms)"
                        + (made.removed.empty()
                               ? ""
                               : "; removed " + Counted(made.removed.size(), "older copy", "older copies")));
            // Counted from the snapshot's time and not from now, so the time spent copying does
            // not push later copies back.
            dueMs = made.takenAtMs + every_.count();
        } catch (const std::exception& error) {
            if (Stopping()) return;
            metrics_.BackupFailed();
            LogLine(LogLevel::Error, std::string("backup failed: ") + error.what() + "; trying again later");
            dueMs = NowMillis() + std::min(every_, kRetry).count();
        }
    }
}
