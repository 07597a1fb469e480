#pragma once
// The thread that sends the outbox's messages (AlertOutbox.h) on a write connection of its
// own, so that a receiver that is slow or away holds up no round of the rules, no fold
// and no report. While the database is away it sends what the engine hands it from
// memory (the server's own checks, which go on without the database).
#include "AlertConfig.h"
#include "AlertSecrets.h"
#include "AlertSending.h"
#include "storage/SqlConnection.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

class AlertDelivery {
public:
    AlertDelivery(std::string location, AlertSecrets secrets, SendOptions options);
    ~AlertDelivery();
    AlertDelivery(const AlertDelivery&) = delete;
    AlertDelivery& operator=(const AlertDelivery&) = delete;

    // New messages are in the outbox.
    void Wake();
    // Sends these (with retries) without the database.
    void SendFromMemory(const std::vector<Receiver>& receivers, const nlohmann::json& event);

private:
    struct Held {
        Receiver receiver;
        nlohmann::json event;
        std::int64_t id = 0;
        std::int64_t madeAt = 0;
        int attempts = 0;
        std::int64_t nextAt = 0;
    };
    void Run();
    // One pass over the outbox; the soonest time something waits (or nothing).
    std::optional<std::int64_t> SendDue(SqlConnection& db, std::int64_t nowMs);
    std::optional<std::int64_t> SendHeld(std::int64_t nowMs);
    SendOutcome Send(const Receiver& receiver, const nlohmann::json& event, std::int64_t id, std::int64_t nowMs);
    // Logs a receiver's first failure in a row and its return, not every attempt.
    void Said(const std::string& receiver, const SendOutcome& outcome);

    const std::string location_;
    const AlertSecrets secrets_;
    std::atomic<bool> stopSending_{false};
    SendOptions options_;
    std::set<std::string> failing_;  // delivery thread only
    std::int64_t trimmedAt_ = 0;  // delivery thread only
    std::mutex mutex_;
    std::condition_variable wake_;
    bool woken_ = false;
    bool stopping_ = false;
    std::deque<Held> held_;
    std::int64_t heldIds_ = 0;
    std::thread thread_;
};
