/*
 * Sends alert messages from one thread, which takes two queues in turn: the messages held in
 * memory, then those due in the outbox. Both go through Send, which reports a failure as an
 * outcome, and through Said, which logs it. Run sleeps until the soonest retry, a wake-up or the
 * idle limit, whichever comes first. The mutex guards the held queue and the two flags, and is
 * never held while a message is being sent, so the engine's calls do not wait for a receiver.
 */
#include "AlertDelivery.h"

#include "AlertMessages.h"
#include "AlertOutbox.h"
#include "Clock.h"
#include "Log.h"

#include <algorithm>

namespace {

// How long the thread sleeps when nothing waits: the engine wakes it for new messages.
constexpr auto kIdle = std::chrono::seconds(5);

}  // namespace

AlertDelivery::AlertDelivery(std::string location, AlertSecrets secrets, SendOptions options)
    : location_(std::move(location)), secrets_(std::move(secrets)), options_(std::move(options))
{
    // The options point at this object's own flag, which works because the class cannot be copied.
    options_.stopping = &stopSending_;
    thread_ = std::thread([this] { Run(); });
}

AlertDelivery::~AlertDelivery()
{
    // Set before the lock and the join, so that a send under way can see it through
    // options_.stopping while the thread is still busy.
    stopSending_ = true;
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void AlertDelivery::Wake()
{
    {
        const std::lock_guard lock(mutex_);
        woken_ = true;
    }
    wake_.notify_all();
}

void AlertDelivery::SendFromMemory(const std::vector<Receiver>& receivers, const nlohmann::json& event)
{
    {
        const std::lock_guard lock(mutex_);
        for (const Receiver& receiver : receivers) {
            const std::int64_t now = NowMillis();
            // Numbers of their own, below the outbox's.
            held_.push_back(Held{receiver, event, -(++heldIds_), now, 0, now});
        }
        woken_ = true;
    }
    wake_.notify_all();
}

SendOutcome AlertDelivery::Send(const Receiver& receiver, const nlohmann::json& event, std::int64_t id,
                                std::int64_t nowMs)
{
    // Secrets are asked for on each attempt, so one that cannot be read is a failed send like any
    // other and is tried again later.
    try {
        if (receiver.webhook) {
            const std::string url = receiver.urlSecret.empty() ? receiver.url : secrets_.Read(receiver.urlSecret);
            // A URL that comes from a secret is known only here, so its scheme is checked just
            // before use.
            if (!url.starts_with("https://") && !url.starts_with("http://")) {
                return {false, "the URL of the secret \"" + receiver.urlSecret + "\" is no http(s) address"};
            }
            const std::optional<std::string> key =
                receiver.keySecret.empty() ? std::nullopt : std::optional(secrets_.Read(receiver.keySecret));
            return PostWebhook(url, WebhookBody(event, receiver.format, id), key, id, nowMs, options_);
        }
        const std::optional<std::string> password =
            receiver.passwordSecret.empty() ? std::nullopt : std::optional(secrets_.Read(receiver.passwordSecret));
        return SendMail(receiver, password, "[tallyserver] " + EventLine(event), EventText(event), id, nowMs, options_);
    } catch (const AlertSecretError& error) {
        return {false, error.what()};
    }
}

void AlertDelivery::Said(const std::string& receiver, const SendOutcome& outcome)
{
    // The set holds the receivers now failing, so insert succeeds only on the first failure in a
    // row and erase only on the first success after one.
    if (!outcome.sent && failing_.insert(receiver).second) {
        LogLine(LogLevel::Warning,
                "alerts: cannot send to \"" + receiver + "\" (" + outcome.error + "); trying again with backoff");
    } else if (outcome.sent && failing_.erase(receiver) > 0) {
        LogLine(LogLevel::Info, "alerts: \"" + receiver + "\" takes messages again");
    }
}

std::optional<std::int64_t> AlertDelivery::SendDue(SqlConnection& db, std::int64_t nowMs)
{
    if (nowMs - trimmedAt_ > 3600000) {
        TrimOutbox(db, nowMs);
        trimmedAt_ = nowMs;
    }
    for (const OutboxMessage& message : ClaimDue(db, nowMs)) {
        // The receiver is looked up for each message, so a changed address also applies to
        // messages already waiting. A config that no longer parses counts as no receiver.
        const auto rows = db.Query("SELECT config FROM alert_receivers WHERE name = ?", {message.receiver});
        std::optional<Receiver> receiver;
        try {
            if (!rows.empty()) receiver = ParseReceiver(nlohmann::json::parse(AsText(rows[0][0]).value_or("")));
        } catch (const std::exception&) {}
        if (!receiver || message.event.is_discarded() || nowMs - message.madeAt > kGiveUpMs) {
            const std::string why = !receiver ? "no receiver \"" + message.receiver + "\" any more"
                                              : "unsent after " + std::to_string(kGiveUpMs / 3600000) + " hours";
            LogLine(LogLevel::Warning, "alerts: a message to \"" + message.receiver + "\" given up: " + why);
            MarkGivenUp(db, message, why, nowMs);
            continue;
        }
        const SendOutcome outcome = Send(*receiver, message.event, message.id, NowMillis());
        Said(message.receiver, outcome);
        if (outcome.sent) {
            // The clock is read anew after the send, which may have taken long; nowMs is the start
            // of the pass.
            MarkSent(db, message, NowMillis());
        } else {
            MarkFailed(db, message, outcome.error, NowMillis());
        }
    }
    return NextDue(db);
}

std::optional<std::int64_t> AlertDelivery::SendHeld(std::int64_t nowMs)
{
    std::deque<Held> held;
    {
        const std::lock_guard lock(mutex_);
        // Takes the whole queue out, so that SendFromMemory can add to it during the sends.
        held.swap(held_);
    }
    std::optional<std::int64_t> next;
    std::set<std::string> waiting;  // a receiver's later message waits for its earlier one
    std::deque<Held> kept;
    for (Held& message : held) {
        // If a receiver's first message fails, its name enters waiting and its second is not tried
        // in this pass, which keeps their order. A message that is dropped for its age does not
        // hold back the next.
        if (!waiting.contains(message.receiver.name) && message.nextAt <= nowMs) {
            const SendOutcome outcome = Send(message.receiver, message.event, message.id, NowMillis());
            Said(message.receiver.name, outcome);
            if (outcome.sent) continue;
            message.attempts += 1;
            message.nextAt = NowMillis() + RetryDelay(message.attempts);
        }
        if (nowMs - message.madeAt > kGiveUpMs) continue;
        waiting.insert(message.receiver.name);
        next = std::min(next.value_or(message.nextAt), message.nextAt);
        kept.push_back(std::move(message));
    }
    const std::lock_guard lock(mutex_);
    // Messages that arrived during the sends go behind the kept ones. They are not part of next,
    // but woken_ is set for them, so Run comes back at once.
    for (Held& message : held_) kept.push_back(std::move(message));
    held_.swap(kept);
    return next;
}

void AlertDelivery::Run()
{
    std::unique_ptr<SqlConnection> db;
    bool failing = false;
    std::optional<std::int64_t> next;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            auto wait = std::chrono::milliseconds(kIdle);
            // A time already past gives a wait of 0, and a far one is cut to kIdle.
            if (next) wait = std::min(wait, std::chrono::milliseconds(std::max<std::int64_t>(0, *next - NowMillis())));
            wake_.wait_for(lock, wait, [this] { return stopping_ || woken_; });
            if (stopping_) return;
            // Cleared before the work starts, so a Wake during the sends leads to another pass
            // instead of being lost.
            woken_ = false;
        }
        // Outside the try and before the database, so held messages go out while it is away.
        next = SendHeld(NowMillis());
        try {
            if (!db) {
                SqlOptions options;
                options.location = location_;
                options.purpose = "tallyserver alerts";
                db = OpenSqlConnection(options);
            }
            const auto due = SendDue(*db, NowMillis());
            if (due) next = std::min(next.value_or(*due), *due);
            if (failing) LogLine(LogLevel::Info, "alerts: the database answers the sender again");
            failing = false;
        } catch (const std::exception& error) {
            if (!failing) LogLine(LogLevel::Error, std::string("alerts: sender: ") + error.what());
            failing = true;
            // The next pass opens a new connection; until then next still holds the time from
            // SendHeld.
            db.reset();
        }
    }
}
