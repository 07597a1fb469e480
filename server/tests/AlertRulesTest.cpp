// The alert rules without a server: their settings, each kind judged over a database at a
// moment the test names, and a rule's state from round to round, across restarts.
#include "alerts/AlertConfig.h"
#include "alerts/AlertCounts.h"
#include "alerts/AlertState.h"
#include "alerts/AlertStore.h"
#include "alerts/RuleChecks.h"
#include "rollup/Folder.h"
#include "storage/Migrations.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <random>

using nlohmann::json;

namespace {

constexpr std::int64_t kMinute = 60 * 1000;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;
constexpr std::int64_t kWeek = 7 * kDay;
// A Friday noon (UTC).
constexpr std::int64_t kNow = 20000 * kDay + 12 * kHour;

// A migrated SQLite database with reports put in as stored.
class AlertDatabase {
public:
    AlertDatabase()
    {
        SqlOptions options;
        options.location = dir_ / "reports.sqlite3";
        options.create = true;
        db_ = OpenSqlConnection(options);
        // Each statement its own transaction here: without waiting for the disk.
        db_->Exec("PRAGMA synchronous = OFF");
        Migrate(*db_);
    }

    void Report(std::int64_t at, const std::string& machine, const std::string& version = "1.0",
                const std::string& chapter = "1", const std::string& message = "")
    {
        // An empty message goes in as a default SqlParam, not as empty text, so a report made
        // without one carries no message.
        db_->Query("INSERT INTO reports (received_at, game, machine_hash, game_version, chapter, message, "
                   "code_page_unknown, raw_body) VALUES (?, '', ?, ?, ?, ?, 0, '')",
                   {at, machine, version, chapter, message.empty() ? SqlParam() : SqlParam(message)});
    }
    // Folds and counts what is stored, as the folder and the engine do.
    void Fold(std::int64_t nowMs)
    {
        // Folding comes first: the counts are made from what has been folded.
        CatchUp(*db_, 5000);
        CountFolded(*db_, nowMs);
    }
    Condition Check(const Rule& rule, std::int64_t nowMs, const ServerFacts& facts = {})
    {
        // The leading :: reaches the free function, which this method's name hides. Whether the
        // counts are current is asked anew for each check, so a report added after Fold makes a
        // difference.
        return ::Check(rule, db_.get(), CountsCurrent(*db_, nowMs), facts, nowMs);
    }
    SqlConnection& Db() { return *db_; }

private:
    // Declared before db_, so the connection is closed before the directory object is destroyed.
    TempDir dir_;
    std::unique_ptr<SqlConnection> db_;
};

Rule RuleOf(const std::string& text)
{
    // Fills in the name and receivers that the tests don't vary, so that a case spells out only
    // its kind and limits. Both overwrite what the text may hold.
    json value = json::parse(text);
    value["name"] = "r";
    value["receivers"] = {"hook"};
    return ParseRule(value);
}

const char* Name(Verdict verdict)
{
    return verdict == Verdict::Firing ? "firing" : verdict == Verdict::Quiet ? "quiet" : "unknown";
}

TEST(AlertConfig, MistakesAreRefusedWithTheirField)
{
    // The error must contain the text in says, so a case refused for some other reason fails the
    // test too.
    const struct {
        const char* json;
        const char* says;
    } receivers[] = {
        {R"({"name": "a", "kind": "webhook"})", "url or url_secret"},
        {R"({"name": "a", "kind": "webhook", "url": "file:///etc/passwd"})", "http:// or https://"},
        {R"({"name": "a", "kind": "webhook", "url": "https://x", "key_secret": "../machine.key"})", "key_secret"},
        {R"({"name": "a/b", "kind": "webhook", "url": "https://x"})", "name"},
        {R"({"name": "a", "kind": "webhook", "url": "https://x", "key": "abc"})", "unknown field \"key\""},
        {R"({"name": "a", "kind": "email", "host": "mail.example.com", "tls": "none", "from": "a@b", "to": ["c@d"]})",
         "tls none"},
        {R"({"name": "a", "kind": "email", "host": "127.0.0.1", "tls": "none", "user": "u", "password_secret": "p",
             "from": "a@b", "to": ["c@d"]})",
         "tls none"},
        {R"({"name": "a", "kind": "email", "host": "h", "user": "u", "from": "a@b", "to": ["c@d"]})",
         "password_secret"},
        {R"({"name": "a", "kind": "email", "host": "h", "from": "a@b", "to": ["c@d>\r\nRCPT TO:<e@f"]})", "to"},
    };
    for (const auto& c : receivers) {
        try {
            ParseReceiver(json::parse(c.json));
            // Reached only when the mistake was accepted. It doesn't end the test, so the
            // remaining cases still run.
            ADD_FAILURE() << c.json;
        } catch (const AlertConfigError& error) {
            EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << c.json << ": " << error.what();
        }
    }
    // Here only the refusal counts, not its wording. Among the mistakes are a limit left out, a
    // limit too low to mean anything (0 minutes, 1 times), an empty receiver list and a check that
    // doesn't exist.
    const char* rules[] = {
        R"({"name": "r", "kind": "silence", "receivers": ["a"]})",
        R"({"name": "r", "kind": "silence", "minutes": 0, "receivers": ["a"]})",
        R"({"name": "r", "kind": "silence", "minutes": 5, "receivers": []})",
        R"({"name": "r", "kind": "message_surge", "text": "Error", "receivers": ["a"]})",
        R"({"name": "r", "kind": "message_surge", "text": "Error", "times": 1, "receivers": ["a"]})",
        R"({"name": "r", "kind": "version_worse", "machines": 10, "receivers": ["a"]})",
        R"({"name": "r", "kind": "server", "check": "disk_free", "minutes": 5, "receivers": ["a"]})",
        R"({"name": "r", "kind": "server", "check": "load", "minutes": 5, "receivers": ["a"]})",
        R"({"name": "r", "kind": "silence", "minutes": 5, "game": "../x", "receivers": ["a"]})",
    };
    for (const char* rule : rules) EXPECT_THROW(ParseRule(json::parse(rule)), AlertConfigError) << rule;
    // What is read is what is written back.
    const Rule surge = RuleOf(R"({"kind": "message_surge", "text": "Error", "match": "prefix", "times": 3})");
    // Compared as JSON after a second trip through the parser: a field that was lost or changed on
    // the way would show as a difference.
    EXPECT_EQ(ToJson(ParseRule(ToJson(surge))), ToJson(surge));
    // The rule above doesn't set at_least, so this is the default, written out with the rest.
    // MessageSurge below counts on it.
    EXPECT_EQ(ToJson(surge)["at_least"], 10);
}

TEST(AlertChecks, Silence)
{
    const Rule rule = RuleOf(R"({"kind": "silence", "minutes": 30, "at_least": 10})");
    // The rule needs at least 10 reports in the hour a week before and none for 30 minutes. 20
    // before and the last one 40 minutes ago fires; 5 before is too few to expect any now; a last
    // report 10 minutes ago is recent enough.
    const struct {
        const char* what;
        std::int64_t weekBefore;  // reports in the hour a week before
        std::int64_t lastAgo;  // the last report this long ago
        bool steady;  // a report every 5 minutes in both weeks, up to now
        Verdict verdict;
    } cases[] = {
        {"stopped", 20, 40 * kMinute, false, Verdict::Firing},
        {"stopped, a quiet hour", 5, 40 * kMinute, false, Verdict::Quiet},
        {"within the minutes", 20, 10 * kMinute, false, Verdict::Quiet},
        {"a normal week", 0, 0, true, Verdict::Quiet},
    };
    for (const auto& c : cases) {
        AlertDatabase database;
        // These start at 11:30 a week earlier, one millisecond apart, well inside the hour that is
        // compared.
        for (std::int64_t i = 0; i < c.weekBefore; ++i) database.Report(kNow - kWeek - 30 * kMinute + i, "m1");
        if (c.steady) {
            // Week and offset are whole multiples of 5 minutes, so the last report falls exactly
            // on kNow. Twelve an hour is above the rule's 10, so only the recent reports keep it
            // quiet.
            for (std::int64_t at = kNow - kWeek - 3 * kHour; at <= kNow; at += 5 * kMinute) {
                // Only the three hours on either side of a week ago and the last three hours are
                // stored: 108 reports instead of 2053, which keeps the test quick.
                if (at < kNow - kWeek + 3 * kHour || at > kNow - 3 * kHour) database.Report(at, "m1");
            }
        } else {
            database.Report(kNow - c.lastAgo, "m2");
        }
        database.Fold(kNow);
        const Condition condition = database.Check(rule, kNow);
        EXPECT_STREQ(Name(condition.verdict), Name(c.verdict)) << c.what << ": " << condition.detail;
    }
    // Reports stored and not counted yet: not judged, rather than taken for silence.
    AlertDatabase behind;
    // The same busy hour as in the firing case. The report added after Fold is stored but not in
    // the counts, which taken alone would look like silence.
    for (int i = 0; i < 20; ++i) behind.Report(kNow - kWeek - 30 * kMinute + i, "m1");
    behind.Fold(kNow);
    behind.Report(kNow - 5 * kMinute, "m2");
    EXPECT_EQ(behind.Check(rule, kNow).verdict, Verdict::Unknown);
}

TEST(AlertChecks, MessageSurge)
{
    // With times 3, 15 reports against 4 is more than 12 and fires, while against 10 it would take
    // 30. 8 against none stays below the default at_least of 10. A rule with above ignores the
    // week before, so 21 fires over 20 in spite of the 100 then, and 21 is not above 21.
    const struct {
        const char* rule;
        std::int64_t weekBefore;  // "Error: disk" reports in the hour a week before
        std::int64_t lastHour;  // "Error: save" reports in the last hour
        Verdict verdict;
    } cases[] = {
        {R"({"kind": "message_surge", "text": "Error", "match": "prefix", "times": 3})", 4, 15, Verdict::Firing},
        {R"({"kind": "message_surge", "text": "Error", "match": "prefix", "times": 3})", 10, 15, Verdict::Quiet},
        // A text never seen before, but too few to count.
        {R"({"kind": "message_surge", "text": "Error", "match": "prefix", "times": 3})", 0, 8, Verdict::Quiet},
        {R"({"kind": "message_surge", "text": "Error", "match": "prefix", "above": 20})", 100, 21, Verdict::Firing},
        {R"({"kind": "message_surge", "text": "Error", "match": "prefix", "above": 21})", 0, 21, Verdict::Quiet},
        {R"({"kind": "message_surge", "text": "Error: save", "above": 10})", 0, 15, Verdict::Firing},
        {R"({"kind": "message_surge", "text": "Error: disk", "above": 10})", 0, 15, Verdict::Quiet},
        {R"({"kind": "message_surge", "text": "save", "match": "contains", "above": 10})", 0, 15, Verdict::Firing},
    };
    for (const auto& c : cases) {
        AlertDatabase database;
        for (std::int64_t i = 0; i < c.weekBefore; ++i)
            database.Report(kNow - kWeek - 20 * kMinute + i, "m1", "1.0", "1", "Error: disk");
        // One a minute from 11:10; the largest case, 21, ends at 11:30, still within the last
        // hour.
        for (std::int64_t i = 0; i < c.lastHour; ++i)
            database.Report(kNow - 50 * kMinute + i * kMinute, "m2", "1.0", "1", "Error: save");
        // Other texts, and reports of an hour before the last, count for nothing.
        for (int i = 0; i < 50; ++i) database.Report(kNow - 2 * kHour + i, "m3", "1.0", "1", "Error: save");
        // In the last hour but with a text none of the rules match: counted by mistake, these 50
        // would make the quiet cases fire.
        for (int i = 0; i < 50; ++i) database.Report(kNow - 10 * kMinute + i, "m3", "1.0", "1", "Tick");
        database.Fold(kNow);
        const Condition condition = database.Check(RuleOf(c.rule), kNow);
        EXPECT_STREQ(Name(condition.verdict), Name(c.verdict))
            << c.rule << " " << c.weekBefore << "/" << c.lastHour << ": " << condition.detail;
    }
}

TEST(AlertChecks, VersionWorse)
{
    AlertDatabase database;
    // 1.9: 10 machines, 8 reach chapter 2 (a drop of 20%). 1.10, newer in natural order: 10
    // machines, 5 reach chapter 2 (50%). 0.5 has few machines and a worse drop still.
    for (int m = 0; m < 10; ++m) {
        // The two versions have separate machines, so no machine counts for both.
        const std::string a = "a" + std::to_string(m);
        const std::string b = "b" + std::to_string(m);
        database.Report(kNow - 3 * kDay + m, a, "1.9", "1");
        // Stored 100 ms after the first chapter's reports, so each machine reaches chapter 2 after
        // chapter 1.
        if (m < 8) database.Report(kNow - 3 * kDay + 100 + m, a, "1.9", "2");
        database.Report(kNow - kDay + m, b, "1.10", "1");
        if (m < 5) database.Report(kNow - kDay + 100 + m, b, "1.10", "2");
    }
    // A single machine that never gets to chapter 2, a drop of 100%. It is below the minimum of 5
    // machines asked for next and must not be picked as either side.
    database.Report(kNow - 9 * kDay, "c", "0.5", "1");
    database.Fold(kNow);
    const auto drop = WorstVersionDrop(database.Db(), "", 5);
    // ASSERT, as the lines below dereference the result.
    ASSERT_TRUE(drop);
    // As plain text 1.10 would sort before 1.9 and the two would change places.
    EXPECT_EQ(drop->newer, "1.10");
    EXPECT_EQ(drop->older, "1.9");
    EXPECT_EQ(drop->chapter, "2");
    EXPECT_DOUBLE_EQ(drop->newerDrop, 0.5);
    EXPECT_DOUBLE_EQ(drop->olderDrop, 0.2);
    // The drops are 50% and 20%, 30 points apart: a limit of 30 is met, 31 is not. Asking for 11
    // machines leaves out both versions with their 10, so there is nothing to compare.
    const struct {
        const char* rule;
        Verdict verdict;
    } cases[] = {
        {R"({"kind": "version_worse", "machines": 5, "points": 30})", Verdict::Firing},
        {R"({"kind": "version_worse", "machines": 5, "points": 31})", Verdict::Quiet},
        {R"({"kind": "version_worse", "machines": 11, "points": 5})", Verdict::Quiet},
    };
    for (const auto& c : cases) {
        const Condition condition = database.Check(RuleOf(c.rule), kNow);
        EXPECT_STREQ(Name(condition.verdict), Name(c.verdict)) << c.rule << ": " << condition.detail;
    }
}

TEST(AlertChecks, Server)
{
    AlertDatabase database;
    const Rule behind = RuleOf(R"({"kind": "server", "check": "rollups_behind", "minutes": 10})");
    // Stored and deliberately not folded, so it is waiting for the rollups.
    database.Report(kNow - 20 * kMinute, "m1");
    EXPECT_EQ(database.Check(behind, kNow).verdict, Verdict::Firing);
    // Judged 11 minutes earlier the same report had waited 9 minutes, less than the rule's 10.
    EXPECT_EQ(database.Check(behind, kNow - 11 * kMinute).verdict, Verdict::Quiet);
    database.Fold(kNow);
    EXPECT_EQ(database.Check(behind, kNow).verdict, Verdict::Quiet);

    const Rule refusing = RuleOf(R"({"kind": "server", "check": "ingest_refusing", "minutes": 5})");
    const Rule disk = RuleOf(R"({"kind": "server", "check": "disk_free", "below_mb": 1024})");
    // The facts are the time since when reports have been refused and the free bytes on the disk.
    // Refusing for 6 minutes passes the limit of 5, 4 does not. 1023 shifted left by 20 is 1023
    // MiB, just below 1024; exactly 1024 is not below. No refusal time means quiet, but no disk
    // figure means unknown.
    const struct {
        const Rule& rule;
        ServerFacts facts;
        Verdict verdict;
    } cases[] = {
        {refusing, {kNow - 6 * kMinute, std::nullopt}, Verdict::Firing},
        {refusing, {kNow - 4 * kMinute, std::nullopt}, Verdict::Quiet},
        {refusing, {std::nullopt, std::nullopt}, Verdict::Quiet},
        {disk, {std::nullopt, 1023ull << 20}, Verdict::Firing},
        {disk, {std::nullopt, 1024ull << 20}, Verdict::Quiet},
        {disk, {std::nullopt, std::nullopt}, Verdict::Unknown},
    };
    for (const auto& c : cases) {
        // No database and no current counts are given: these two checks have to be judged from the
        // facts alone.
        EXPECT_STREQ(Name(Check(c.rule, nullptr, false, c.facts, kNow).verdict), Name(c.verdict));
    }
}

// A rule's messages: one when it fires, one when it resolves, none while it stays; at most
// one a period, the last state told in the end.
TEST(AlertState, TellsEachChangeOnceAndAtMostOneAPeriod)
{
    // Firing is told at 2, so the quiet at 5 is held back until 12, exactly one period later. The
    // firing at 14 waits in the same way for 22 and is told then although that round itself is
    // unknown. The short changes at 5 and 6 are never told.
    const std::int64_t period = 10;
    const struct {
        std::int64_t at;
        Verdict verdict;
        const char* told;  // "", "firing" or "resolved"
    } rounds[] = {
        {1, Verdict::Quiet, ""},   {2, Verdict::Firing, "firing"},   {3, Verdict::Firing, ""},
        {4, Verdict::Unknown, ""}, {5, Verdict::Quiet, ""},          {6, Verdict::Firing, ""},
        {7, Verdict::Quiet, ""},   {12, Verdict::Quiet, "resolved"}, {13, Verdict::Unknown, ""},
        {14, Verdict::Firing, ""}, {21, Verdict::Unknown, ""},       {22, Verdict::Unknown, "firing"},
        {40, Verdict::Firing, ""},
    };
    RuleState state;
    for (const auto& round : rounds) {
        const auto told = Step(state, Condition{round.verdict, "d"}, round.at, period);
        // No message counts as the empty string, so a message too many fails just like a missing
        // one.
        EXPECT_EQ(told ? (told->firing ? "firing" : "resolved") : "", std::string(round.told)) << "at " << round.at;
    }
}

// Seeded random histories of rounds, with restarts (the state written to the database and
// read back by a new engine) between any two: the messages are those of the same history
// without restarts, and they follow the rule of one a period. A failure prints its seed
// and the shortest history that still fails.
struct Round {
    std::int64_t at = 0;
    Verdict verdict = Verdict::Unknown;
    bool restartBefore = false;
};

// What went wrong with a history, or nothing.
std::optional<std::string> Replay(AlertDatabase& database, const std::vector<Round>& rounds, std::int64_t period)
{
    // The messages of a state that never leaves memory, to compare the saved and reloaded one
    // with.
    std::vector<std::pair<std::int64_t, bool>> expected;
    RuleState plain;
    for (const Round& round : rounds) {
        if (const auto told = Step(plain, Condition{round.verdict, ""}, round.at, period))
            expected.emplace_back(round.at, told->firing);
    }
    // Only something to hang the state on: the rule is never checked, as the verdicts come from
    // the history and the period from the caller.
    const Rule rule = RuleOf(R"({"kind": "server", "check": "disk_free", "below_mb": 1})");
    // One database serves all replays, so the rule of the history before has to go first. It also
    // makes rules.at(0) the rule stored here.
    database.Db().Exec("DELETE FROM alert_rules; DELETE FROM alert_receivers");
    PutReceiver(database.Db(), ParseReceiver(json::parse(R"({"name": "hook", "kind": "webhook", "url": "http://x"})")));
    PutRule(database.Db(), rule);
    std::vector<std::pair<std::int64_t, bool>> told;
    RuleState state = LoadSetup(database.Db()).rules.at(0).state;
    for (const Round& round : rounds) {
        // A restart drops the state in memory and goes on from what the round before saved.
        if (round.restartBefore) state = LoadSetup(database.Db()).rules.at(0).state;
        if (const auto said = Step(state, Condition{round.verdict, ""}, round.at, period)) {
            told.emplace_back(round.at, said->firing);
        }
        // Saved after every round, with or without a message: a change held back by the period has
        // to survive a restart too.
        SaveState(database.Db(), rule.name, state);
    }
    for (std::size_t i = 0; i < told.size(); ++i) {
        // Messages must alternate beginning with firing, so even positions are firing and odd ones
        // resolved.
        if (told[i].second != (i % 2 == 0)) return "message " + std::to_string(i) + " says the same state again";
        // A gap of exactly one period is allowed, as at 2 and 12 in the test above.
        if (i > 0 && told[i].first - told[i - 1].first < period) return "two messages within a period";
    }
    // Comes last, so that a broken rule is named before the more general difference.
    if (told != expected) return std::string("the messages differ from those without restarts");
    return std::nullopt;
}

TEST(AlertState, RestartsNeitherRepeatNorLose)
{
    AlertDatabase database;
    for (std::uint32_t seed = 1; seed <= 200; ++seed) {
        // The standard fixes the numbers mt19937 gives for a seed, and the plain remainders below
        // keep them the same with each library, so a printed seed brings its history back.
        std::mt19937 random(seed);
        // Periods of 1 to 5 against steps of 1 to 4 put some rounds inside a period and others
        // beyond it.
        const std::int64_t period = 1 + random() % 5;
        std::vector<Round> rounds;
        std::int64_t at = 100;
        for (int i = 0, n = 5 + static_cast<int>(random() % 30); i < n; ++i) {
            at += 1 + random() % 4;
            // The cast needs the three verdicts to have the values 0 to 2. The braces fix the
            // order of the two draws, verdict first, then a restart in about one round of three.
            rounds.push_back({at, static_cast<Verdict>(random() % 3), random() % 3 == 0});
        }
        auto failure = Replay(database, rounds, period);
        if (!failure) continue;
        // The shortest history that still fails: rounds taken out one at a time.
        for (bool shorter = true; shorter;) {
            shorter = false;
            for (std::size_t i = 0; i < rounds.size(); ++i) {
                auto fewer = rounds;
                fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(i));
                if (auto still = Replay(database, fewer, period)) {
                    rounds = std::move(fewer);
                    // The shorter history may fail in another way, so the explanation is replaced
                    // along with it.
                    failure = std::move(still);
                    shorter = true;
                    // The scan starts over on the shorter history. It ends when taking out any
                    // single round makes the failure vanish; as each pass removes one round, it
                    // can't go on for ever.
                    break;
                }
            }
        }
        std::string shown;
        for (const Round& round : rounds) {
            // Reads like: restart, 105:firing 107:quiet.
            shown += std::string(round.restartBefore ? " restart," : "") + " " + std::to_string(round.at) + ":"
                + Name(round.verdict);
        }
        // FAIL leaves the test, so only the first failing seed is shortened and shown.
        FAIL() << "seed " << seed << ", period " << period << ": " << *failure << "; shortest history:" << shown;
    }
}

}  // namespace
