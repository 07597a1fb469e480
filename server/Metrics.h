#pragma once
// The server's counters, shown at /metrics in the Prometheus text format. Updated from
// every thread without locks.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

class Metrics {
public:
    // Why a report was not stored; each has its own counter.
    static constexpr std::array<std::string_view, 6> kRejectReasons = {
        "too_large",  // 413
        "invalid_json",  // 400 ...
        "not_an_object", "not_a_string", "duplicate_key",
        "not_stored",  // 503: the database failed
    };

    void ReportStored() { ++stored_; }
    void ReportRejected(std::string_view reason);
    void CommitDone(std::size_t rows, std::chrono::steady_clock::duration took);
    void ConnectionTimedOut() { ++timedOut_; }
    // A request's answer failed on an exception (answered 500 when it could be).
    void RequestFailed() { ++failed_; }
    void ConnectionOpened() { ++open_; }
    void ConnectionClosed() { --open_; }
    void DatabaseUp(bool up) { databaseUp_ = up; }
    // Reports and rejects handed to the writer and not stored (or failed) yet.
    void Pending(std::int64_t change) { pending_ += change; }
    // A round of the alert rules (alerts/AlertEngine.h), counting and judging them all.
    void AlertRound(std::chrono::steady_clock::duration took);
    // From a report request's first byte to the end of its answer.
    void ObserveReportRequest(std::chrono::steady_clock::duration took);
    // The server makes backups (backup/BackupSchedule.h): the newest good copy was taken
    // then (milliseconds since 1970), or one failed.
    void BackupsEnabled() { backups_ = true; }
    void BackupMade(std::int64_t takenAtMs) { lastBackupMs_ = takenAtMs; }
    void BackupFailed() { ++backupsFailed_; }
    bool BackupsOn() const { return backups_; }
    // 0 while there is none.
    std::int64_t LastBackupMs() const { return lastBackupMs_; }

    std::string Text() const;

    std::uint64_t Stored() const { return stored_; }
    std::uint64_t Commits() const { return commits_; }
    // Reports answered 503 (not stored: the database failed).
    std::uint64_t Refused() const { return rejected_[kRejectReasons.size() - 1]; }

private:
    static constexpr std::array<double, 14> kBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                        0.1,    0.25,  0.5,    1,     2.5,  5,     10};
    std::atomic<std::uint64_t> stored_{0};
    std::array<std::atomic<std::uint64_t>, kRejectReasons.size()> rejected_{};
    std::atomic<std::uint64_t> commits_{0};
    std::atomic<std::uint64_t> committedReports_{0};
    std::atomic<std::uint64_t> commitMicros_{0};
    std::atomic<std::uint64_t> timedOut_{0};
    std::atomic<std::uint64_t> failed_{0};
    std::atomic<std::int64_t> open_{0};
    std::atomic<bool> databaseUp_{false};
    std::atomic<std::int64_t> pending_{0};
    // Per bucket, not cumulative; the last one counts the requests above every bound.
    std::array<std::atomic<std::uint64_t>, kBuckets.size() + 1> buckets_{};
    std::atomic<std::uint64_t> requestMicros_{0};
    std::atomic<std::uint64_t> alertRounds_{0};
    std::atomic<std::uint64_t> alertRoundMicros_{0};  // the last one
    std::atomic<bool> backups_{false};
    std::atomic<std::int64_t> lastBackupMs_{0};
    std::atomic<std::uint64_t> backupsFailed_{0};
};
