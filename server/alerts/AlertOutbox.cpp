/*
 * Keeps the queue of messages in alert_outbox: a row is put in as due at once, claimed by moving
 * its next_at ahead, then marked sent, failed or given up. A row waits as long as its sent_at is
 * NULL, and the lowest such id of a receiver holds back that receiver's later ones.
 */
#include "AlertOutbox.h"

#include <algorithm>

namespace {

constexpr std::int64_t kKeptMs = 30 * 86400000LL;

}  // namespace

// attempts counts those already made: 1 gives 5 s, 2 gives 10 s, 7 gives 320 s, and 8 would give
// 640 s but is held to 600 s. The loop ends once the limit is reached, so a large count cannot
// overflow.
std::int64_t RetryDelay(int attempts)
{
    std::int64_t delay = kFirstRetryMs;
    for (int i = 1; i < attempts && delay < kLongestRetryMs; ++i) delay *= 2;
    return std::min(delay, kLongestRetryMs);
}

void PutMessage(SqlConnection& db, const std::string& receiver, const nlohmann::json& event, std::int64_t nowMs)
{
    const std::string text = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    db.Query("INSERT INTO alert_outbox (receiver, made_at, event, attempts, next_at) VALUES (?, ?, ?, 0, ?)",
             {receiver, nowMs, text, nowMs});
}

std::vector<OutboxMessage> ClaimDue(SqlConnection& db, std::int64_t nowMs)
{
    std::vector<OutboxMessage> due;
    // Per receiver, its oldest unsent message: a later one waits for it (order is kept).
    const auto rows = db.Query(
        "SELECT o.id, o.receiver, o.made_at, o.event, o.attempts, o.next_at FROM alert_outbox o "
        "WHERE o.sent_at IS NULL AND o.id = (SELECT min(p.id) FROM alert_outbox p WHERE p.receiver = o.receiver "
        "AND p.sent_at IS NULL) AND o.next_at <= ?",
        {nowMs});
    for (const SqlRow& row : rows) {
        const std::int64_t id = AsInteger(row[0]);
        const std::int64_t nextAt = AsInteger(row[5]);
        // next_at must still be what was read: if two servers read the same value, the first moves
        // it ahead and the second's update finds no row. A sender that dies after this leaves the
        // message to come due again when the claim ends.
        const auto claimed = db.Query(
            "UPDATE alert_outbox SET next_at = ? WHERE id = ? AND next_at = ? AND sent_at IS NULL RETURNING id",
            {nowMs + kClaimMs, id, nextAt});
        if (claimed.empty()) continue;  // another server's
        OutboxMessage message;
        message.id = id;
        message.receiver = AsText(row[1]).value_or("");
        message.madeAt = AsInteger(row[2]);
        // Text that is not JSON gives a discarded value here, not an exception.
        message.event = nlohmann::json::parse(AsText(row[3]).value_or("{}"), nullptr, false);
        message.attempts = static_cast<int>(AsInteger(row[4]));
        due.push_back(std::move(message));
    }
    return due;
}

void MarkSent(SqlConnection& db, const OutboxMessage& message, std::int64_t nowMs)
{
    db.Query("UPDATE alert_outbox SET sent_at = ?, attempts = ?, error = NULL WHERE id = ?",
             {nowMs, message.attempts + 1, message.id});
}

void MarkFailed(SqlConnection& db, const OutboxMessage& message, const std::string& error, std::int64_t nowMs)
{
    const int attempts = message.attempts + 1;
    // This replaces the claim's time, so a first failure is tried again after 5 s and not after
    // two minutes.
    db.Query("UPDATE alert_outbox SET attempts = ?, next_at = ?, error = ? WHERE id = ?",
             {attempts, nowMs + RetryDelay(attempts), error, message.id});
}

// Setting sent_at lets the receiver's next message come forward. AlertsAnswer knows such a row by
// the start of its error, so the prefix must stay the same in both places.
void MarkGivenUp(SqlConnection& db, const OutboxMessage& message, const std::string& why, std::int64_t nowMs)
{
    const std::string error = "given up: " + why;
    db.Query("UPDATE alert_outbox SET sent_at = ?, error = ? WHERE id = ?", {nowMs, error, message.id});
}

std::optional<std::int64_t> NextDue(SqlConnection& db)
{
    // min over no rows still gives one row, holding NULL, so at(0) finds it.
    const auto row =
        db.Query("SELECT min(o.next_at) FROM alert_outbox o WHERE o.sent_at IS NULL AND o.id = "
                 "(SELECT min(p.id) FROM alert_outbox p WHERE p.receiver = o.receiver AND p.sent_at IS NULL)")
            .at(0);
    return IsNull(row[0]) ? std::nullopt : std::optional<std::int64_t>(AsInteger(row[0]));
}

void TrimOutbox(SqlConnection& db, std::int64_t nowMs)
{
    db.Query("DELETE FROM alert_outbox WHERE sent_at IS NOT NULL AND made_at < ?", {nowMs - kKeptMs});
}
