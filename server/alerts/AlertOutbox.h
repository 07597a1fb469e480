#pragma once
// The messages to send (alert_outbox): put in by the round that decided them, in the same
// transaction as the rule's new state, so that a restart neither loses nor repeats one;
// sent a receiver at a time in order, each tried again with backoff until sent or too
// old. A sender claims a message (next_at moved ahead) before it sends, so that two
// servers never send the same one at once.
#include "storage/SqlConnection.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Waits between attempts: 5 s, doubled each time, at most 10 minutes; a message still
// unsent after two days is given up (and said in the log).
constexpr std::int64_t kFirstRetryMs = 5000;
constexpr std::int64_t kLongestRetryMs = 10 * 60 * 1000;
constexpr std::int64_t kGiveUpMs = 2 * 86400000;
// How long a claim holds: longer than an attempt lasts.
constexpr std::int64_t kClaimMs = 2 * 60 * 1000;

std::int64_t RetryDelay(int attempts);

void PutMessage(SqlConnection& db, const std::string& receiver, const nlohmann::json& event, std::int64_t nowMs);

struct OutboxMessage {
    std::int64_t id = 0;
    std::string receiver;
    std::int64_t madeAt = 0;
    nlohmann::json event;
    int attempts = 0;
};

// The oldest unsent message of each receiver, when its time has come; claimed.
std::vector<OutboxMessage> ClaimDue(SqlConnection& db, std::int64_t nowMs);
void MarkSent(SqlConnection& db, const OutboxMessage& message, std::int64_t nowMs);
void MarkFailed(SqlConnection& db, const OutboxMessage& message, const std::string& error, std::int64_t nowMs);
// Given up: kept as done, its error saying why ("given up: ...").
void MarkGivenUp(SqlConnection& db, const OutboxMessage& message, const std::string& why, std::int64_t nowMs);
// The soonest time a message is due (nothing: none waits).
std::optional<std::int64_t> NextDue(SqlConnection& db);
// Messages sent or given up more than 30 days ago go.
void TrimOutbox(SqlConnection& db, std::int64_t nowMs);
