/*
 * Evaluates the alert rules and weekly digests at a fixed interval on a thread of its own. With
 * the database, Round brings the counts up to date, loads the setup, checks each rule and puts the
 * messages in the outbox for the delivery thread. When a round throws, RoundWithoutDatabase checks
 * the server rules from the setup last loaded and hands their messages over in memory. The states
 * it changed are remembered by rule name in unsaved_, and the next Round stores them before
 * anything else.
 */
#include "AlertEngine.h"

#include "AlertCounts.h"
#include "AlertMessages.h"
#include "AlertOutbox.h"
#include "Clock.h"
#include "Digest.h"
#include "Log.h"
#include "dashboard/Filter.h"
#include "storage/AdvisoryLocks.h"

#include <sys/statvfs.h>

namespace {

// Names without a receiver in the setup are passed over.
std::vector<Receiver> ReceiversOf(const AlertSetup& setup, const std::vector<std::string>& names)
{
    std::vector<Receiver> receivers;
    for (const std::string& name : names) {
        if (const Receiver* receiver = setup.FindReceiver(name)) receivers.push_back(*receiver);
    }
    return receivers;
}

}  // namespace

AlertEngine::AlertEngine(AlertOptions options, Metrics& metrics)
    : options_(std::move(options)), metrics_(metrics),
      delivery_(options_.location, AlertSecrets(options_.secretsFolder, options_.machineKeyFile),
                SendOptions{options_.caFile})
{
    // The starting point for Facts, so that reports answered before the engine existed are not
    // taken for new ones.
    stored_ = metrics_.Stored();
    refused_ = metrics_.Refused();
    // The file's entries before the dashboard answers (else a page could set what the file
    // then takes back); a database not up yet gets them in the first round it answers.
    try {
        SqlOptions connection;
        connection.location = options_.location;
        connection.purpose = "tallyserver alerts";
        const auto db = OpenSqlConnection(connection);
        ApplyFile(*db, NowMillis());
    } catch (const DatabaseError&) {}
    // Started last, so that ApplyFile above cannot run at the same time as a round.
    thread_ = std::thread([this] { Run(); });
}

AlertEngine::~AlertEngine()
{
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Waits for a round under way. delivery_ is destroyed only after this body, so the thread can
    // use it to the end.
    thread_.join();
}

void AlertEngine::ApplyFile(SqlConnection& db, std::int64_t nowMs)
{
    if (fileApplied_) return;
    if (options_.file) {
        ApplyAlertFile(db, *options_.file, nowMs);
        LogLine(LogLevel::Info,
                "alerts: the alerts file's " + Counted(options_.file->rules.size(), "rule", "rules") + " and "
                    + Counted(options_.file->receivers.size(), "receiver", "receivers") + " are set");
    }
    // Reached only when the file was applied or there is none; after an exception the next round
    // tries again.
    fileApplied_ = true;
}

// Compares the counters with those of the previous call and moves them on. From stored 100 and
// refused 5 to 100 and 9, refusing began at the last round; one more stored report ends it, even
// if others were refused too. With neither counter moving, the state stays. When Round fails after
// calling this, the second call in the same pass sees no change, but refusingSince_ keeps what the
// first one found.
ServerFacts AlertEngine::Facts(std::int64_t nowMs)
{
    ServerFacts facts;
    // Refusing: reports answered 503 since the last round and none stored.
    const std::uint64_t stored = metrics_.Stored();
    const std::uint64_t refused = metrics_.Refused();
    if (stored > stored_) {
        refusingSince_.reset();
    } else if (refused > refused_ && !refusingSince_) {
        refusingSince_ = lastRound_ != 0 ? lastRound_ : nowMs;
    }
    stored_ = stored;
    refused_ = refused;
    facts.refusingSince = refusingSince_;
    struct statvfs disk {};
    if (!options_.diskPath.empty() && statvfs(options_.diskPath.c_str(), &disk) == 0) {
        facts.diskFree = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
    }
    return facts;
}

// On PostgreSQL one server at a time evaluates: the one whose session holds the advisory lock. The
// others ask again each round without blocking and can take over once that session ends. The lock
// is not asked for twice, as PostgreSQL would count it twice.
bool AlertEngine::MayEvaluate(SqlConnection& db)
{
    if (db.Dialect() != SqlDialect::Postgres || holdsLock_) return true;
    holdsLock_ = AsInteger(db.Query(std::string("SELECT CASE WHEN pg_try_advisory_lock(") + advisory_lock::kAlerts
                                    + ") THEN 1 ELSE 0 END")
                               .at(0)
                               .at(0))
        != 0;
    if (holdsLock_) LogLine(LogLevel::Info, "alerts: this server evaluates the rules");
    return holdsLock_;
}

void AlertEngine::Round(SqlConnection& db, std::int64_t nowMs)
{
    ApplyFile(db, nowMs);
    // What was told while the database was away comes first.
    for (const std::string& name : unsaved_) {
        // The states come from setup_ as the outage left it, so this must run before LoadSetup
        // replaces it. The names are cleared after all are saved, so a failure here repeats the
        // saving.
        for (const StoredRule& stored : setup_.rules) {
            if (stored.rule.name == name) SaveState(db, name, stored.state);
        }
    }
    unsaved_.clear();
    CountFolded(db, nowMs);
    if (nowMs - trimmedAt_ > 3600000) {
        TrimCounts(db, nowMs);
        trimmedAt_ = nowMs;
    }
    // Asked after CountFolded, so that it judges the counts the rules are about to read.
    const bool current = CountsCurrent(db, nowMs);
    const ServerFacts facts = Facts(nowMs);
    setup_ = LoadSetup(db);
    bool queued = false;
    for (StoredRule& stored : setup_.rules) {
        const Condition condition = Check(stored.rule, &db, current, facts, nowMs);
        // Step works on a copy. The new state and its messages are committed together, and only
        // then does the copy go back to stored.state; if the transaction fails, the rule stands as
        // before and is judged afresh.
        RuleState state = stored.state;
        const auto told = Step(state, condition, nowMs, stored.rule.periodMinutes * kMinuteMs);
        if (state == stored.state) continue;
        InTransaction(db, SqlTransaction::Write, [&] {
            // A rule removed or renamed meanwhile keeps nothing.
            if (db.Query("SELECT 1 FROM alert_rules WHERE name = ?", {stored.rule.name}).empty()) return;
            SaveState(db, stored.rule.name, state);
            if (!told) return;
            const auto event = AlertEvent(stored.rule, *told, nowMs);
            for (const std::string& receiver : stored.rule.receivers) PutMessage(db, receiver, event, nowMs);
            queued = true;
        });
        stored.state = state;
        if (told) {
            LogLine(LogLevel::Info, "alerts: " + EventLine(AlertEvent(stored.rule, *told, nowMs)));
        }
    }
    for (StoredDigest& stored : setup_.digests) {
        const std::int64_t week = LastDueWeek(stored.digest, nowMs);
        // Only the week LastDueWeek names is sent, so after a long pause the earlier ones are
        // passed over.
        if (stored.sentWeek >= week) continue;
        nlohmann::json event = {{"type", "digest"}, {"game", stored.digest.game}, {"week", DayText(week)}};
        const nlohmann::json digest = DigestAnswer(db, stored.digest.game, week, nowMs / kDayMs);
        event["digest"] = digest;
        event["text"] = DigestText(digest);
        // The digest is worked out before this, which keeps the write transaction short. Messages
        // and sent week are saved together, so a failure neither loses the digest nor queues it
        // twice.
        InTransaction(db, SqlTransaction::Write, [&] {
            for (const std::string& receiver : stored.digest.receivers) PutMessage(db, receiver, event, nowMs);
            SaveSentWeek(db, stored.digest.game, week);
        });
        stored.sentWeek = week;
        queued = true;
        LogLine(LogLevel::Info, "alerts: " + EventLine(event));
    }
    // After the commits, so the delivery thread finds the messages when it wakes.
    if (queued) delivery_.Wake();
}

void AlertEngine::RoundWithoutDatabase(std::int64_t nowMs)
{
    const ServerFacts facts = Facts(nowMs);
    for (StoredRule& stored : setup_.rules) {
        if (stored.rule.kind != RuleKind::Server) continue;
        const Condition condition = Check(stored.rule, nullptr, false, facts, nowMs);
        // Changes the state in place, as there is no transaction to wait for, so the next round
        // does not tell the same change again.
        const auto told = Step(stored.state, condition, nowMs, stored.rule.periodMinutes * kMinuteMs);
        if (!told) continue;
        unsaved_.insert(stored.rule.name);
        const auto event = AlertEvent(stored.rule, *told, nowMs);
        LogLine(LogLevel::Info, "alerts: " + EventLine(event) + " (sent without the database)");
        delivery_.SendFromMemory(ReceiversOf(setup_, stored.rule.receivers), event);
    }
}

void AlertEngine::Run()
{
    std::unique_ptr<SqlConnection> db;
    bool failing = false;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (wake_.wait_for(lock, options_.every, [this] { return stopping_; })) return;
        }
        const std::int64_t now = NowMillis();
        try {
            if (!db) {
                SqlOptions options;
                options.location = options_.location;
                options.purpose = "tallyserver alerts";
                options.statementTimeout = std::chrono::seconds(60);
                db = OpenSqlConnection(options);
                // The lock belonged to the old session, so a new connection has to ask for it
                // again.
                holdsLock_ = false;
            }
            if (MayEvaluate(*db)) {
                const auto started = std::chrono::steady_clock::now();
                Round(*db, now);
                metrics_.AlertRound(std::chrono::steady_clock::now() - started);
            }
            if (failing) LogLine(LogLevel::Info, "alerts: the database answers again");
            failing = false;
        } catch (const std::exception& error) {
            // Logged once per outage, though each round tries to connect again.
            if (!failing) LogLine(LogLevel::Error, std::string("alerts: ") + error.what());
            failing = true;
            db.reset();
            holdsLock_ = false;
            // A server that evaluated before goes on with its own checks (none read: none).
            RoundWithoutDatabase(now);
        }
        // Set after failed rounds too, since Facts uses it as the earliest time a refusal can have
        // begun.
        lastRound_ = now;
    }
}
