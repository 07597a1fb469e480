#pragma once
// The alerts of a database: a thread in each folding server (on PostgreSQL the one that
// holds advisory_lock::kAlerts evaluates; the others wait to take over) that, every few
// seconds on the server's own clock, counts the newly folded reports (AlertCounts.h),
// judges every rule (RuleChecks.h), keeps each rule's state and puts the messages that
// follow into the outbox in one transaction, and puts each weekly digest in when its time
// has come. The sender (AlertDelivery.h) takes them from there. While the database is
// away the server's own checks (ingest refusing, free disk) go on from what was read
// last, and what they tell is sent from memory and written down when the database is back.
#include "AlertConfig.h"
#include "AlertDelivery.h"
#include "AlertStore.h"
#include "Metrics.h"
#include "RuleChecks.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

struct AlertOptions {
    std::string location;  // the database (a write connection of its own)
    std::optional<AlertFile> file;  // --alerts, read at start
    std::string secretsFolder;  // --alert-secrets
    std::string machineKeyFile;
    std::string caFile;  // --alert-ca-file
    std::string diskPath;  // where free disk is measured
    std::chrono::milliseconds every{5000};
};

class AlertEngine {
public:
    AlertEngine(AlertOptions options, Metrics& metrics);
    // Stops after the round in hand; the outbox keeps what was not sent.
    ~AlertEngine();
    AlertEngine(const AlertEngine&) = delete;
    AlertEngine& operator=(const AlertEngine&) = delete;

private:
    void Run();
    bool MayEvaluate(SqlConnection& db);
    // The alerts file's entries into the database, once.
    void ApplyFile(SqlConnection& db, std::int64_t nowMs);
    void Round(SqlConnection& db, std::int64_t nowMs);
    // The server's own checks without the database.
    void RoundWithoutDatabase(std::int64_t nowMs);
    ServerFacts Facts(std::int64_t nowMs);

    const AlertOptions options_;
    Metrics& metrics_;
    AlertDelivery delivery_;
    // Engine thread only:
    bool holdsLock_ = false;
    bool fileApplied_ = false;  // also the constructor's, before the thread
    std::int64_t trimmedAt_ = 0;
    AlertSetup setup_;  // as read last
    std::set<std::string> unsaved_;  // rules whose state changed while the database was away
    std::uint64_t stored_ = 0;
    std::uint64_t refused_ = 0;
    std::optional<std::int64_t> refusingSince_;
    std::int64_t lastRound_ = 0;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};
