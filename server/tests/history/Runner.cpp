/*
 * Plays a history against live server processes and keeps an oracle in step, so that their answers
 * can be compared. Run sets the stopped clock, starts a server and hands the steps to Take. A
 * posted report reaches the oracle only once it was answered 200. Roll-ups and retention passes
 * happen in the background, so AwaitCaughtUp and AwaitPass wait for them before the oracle applies
 * the same change. Check builds the questions and Compare holds the two answers together; a
 * difference or timeout is thrown as Failure and becomes Run's result.
 */
#include "Runner.h"

#include "Oracle.h"

#include "Fixtures.h"
#include "dashboard/Filter.h"
#include "ingest/ReportBody.h"
#include "privacy/MachineKey.h"
#include "storage/Migrations.h"
#include "storage/ReportColumns.h"
#include "storage/SqlConnection.h"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <thread>

namespace history {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Milliseconds in a day. A time divided by this is its UTC day number from 1970-01-01: 172800005 /
// 86400000 is day 2.
constexpr std::int64_t kDay = 86400000;

// The server's clock: libfaketime preloaded, reading a stopped time from a file that the
// history rewrites (whole, by rename) whenever its clock moves.
class FakeClock {
public:
    // The file does not exist until the first Set, which therefore comes before a process is
    // started with Environment().
    explicit FakeClock(const TempDir& dir) : file_(dir / "clock") {}

    void Set(std::int64_t ms)
    {
        // now_ keeps the milliseconds while the file gets whole seconds: 1500 is written as
        // 1970-01-01 00:00:01.
        now_ = ms;
        const std::time_t seconds = ms / 1000;
        std::tm utc{};
        ::gmtime_r(&seconds, &utc);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
        // Written under another name and closed before the rename, so a process reading the clock
        // meanwhile finds the old time or the new one, not half a line.
        WriteFile(file_ + ".new", std::string(text) + "\n");
        std::filesystem::rename(file_ + ".new", file_);
    }
    std::int64_t Now() const { return now_; }
    std::int64_t Today() const { return now_ / kDay; }
    std::vector<std::string> Environment() const
    {
        // Without the cache setting a running process could miss a Set. The monotonic clock stays
        // real, so timeouts and sleeps in the server still run out while the wall clock stands. TZ
        // matches the UTC text that Set writes.
        return {std::string("LD_PRELOAD=") + TALLY_FAKETIME_LIBRARY, "FAKETIME_TIMESTAMP_FILE=" + file_,
                "FAKETIME_NO_CACHE=1", "FAKETIME_DONT_FAKE_MONOTONIC=1", "TZ=UTC"};
    }

private:
    std::string file_;
    std::int64_t now_ = 0;
};

// The one exception type Run turns into its result; others pass through to its caller.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The schema steps up to version, as a server of that version made them.
void MigrateTo(SqlConnection& db, int version)
{
    // One transaction for the whole schema: a step that fails leaves nothing behind. The table is
    // created without IF NOT EXISTS, so the database must not have been migrated before.
    InTransaction(db, SqlTransaction::Write, [&] {
        db.Exec("CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, description TEXT NOT NULL, "
                "applied_at BIGINT NOT NULL)");
        for (const Migration& migration : Migrations()) {
            // Relies on the migrations being listed by rising version: the first one above the
            // wanted version ends the loop.
            if (migration.version > version) break;
            db.Exec(db.Dialect() == SqlDialect::Postgres ? migration.postgres : migration.sqlite);
            db.Query("INSERT INTO schema_migrations (version, description, applied_at) VALUES (?, ?, 0)",
                     {migration.version, migration.description});
        }
    });
}

class HistoryRun {
public:
    // Members are built in the order they are declared, not as listed here: the key file's path
    // needs database_, and clock_ needs dir_. The oracle's callback reads key_ through this at the
    // time of the call, so the object must stay where it was built.
    explicit HistoryRun(const History& history)
        : history_(history), database_(history.database), clock_(dir_), key_([&] {
              MakeKeyFileIfMissing(KeyFileOf(database_.Location()));
              return MachineKey(KeyFileOf(database_.Location()));
          }()),
          oracle_([this](const std::string& md5) { return key_.KeyedId(md5); })
    {}

    std::string Run();

private:
    struct Server {
        std::unique_ptr<TestServer> process;
        bool folds = true;
    };

    void StoreBefore();
    void StartServer(bool folds);
    void Restart(int signal);
    void RestartAll(bool folds);
    bool Folding() const;
    // After a folder started or the day changed: the roll-ups caught up, and the day's pass.
    void Settle();
    void AwaitCaughtUp();
    void AwaitPass();
    unsigned short IngestPort();
    void Send(const Post& post);
    void SendAtOnce(const std::vector<Post>& posts);
    void RunCommand(const std::vector<std::string>& args);
    std::unique_ptr<ChildProcess> StartCommand(const std::vector<std::string>& args, const std::string& output);
    void Take(const Step& step);
    void Check(int rangeSeed);
    void Compare(const Ask& ask);

    const History& history_;
    TempDir dir_;
    TestDatabase database_;
    FakeClock clock_;
    MachineKey key_;
    Oracle oracle_;
    // Declared after the database, the directory and the clock, and so destroyed before them: the
    // server objects go while the files they were given still exist.
    std::vector<Server> servers_;
    // Counts the ports handed out; IngestPort takes turns by it.
    int next_ = 0;
    // Gives each command its own output file. Child output is appended, so a name used twice would
    // mix two commands' texts.
    int commands_ = 0;
};

std::string HistoryRun::Run()
{
    clock_.Set(history_.startMs);
    // Done before a server is up: the first one started then meets an older schema with reports
    // already in it.
    if (history_.start != Start::Fresh) StoreBefore();
    // Outside the try so that the handler can name the step that threw: at 2 is reported as step
    // 3.
    std::size_t at = 0;
    try {
        StartServer(true);
        Settle();
        for (; at < history_.steps.size(); ++at) Take(history_.steps[at]);
    } catch (const Failure& failure) {
        std::string logs;
        for (const Server& server : servers_) logs += server.process->Log();
        const std::string where = at < history_.steps.size() ? "step " + std::to_string(at + 1) : "the start";
        return "at " + where + ": " + failure.what() + "\n--- server log (the end) ---\n"
            + (logs.size() > 3000 ? logs.substr(logs.size() - 3000) : logs);
    }
    return "";
}

// Fills the database directly, without HTTP, in an older schema: version 3 for plain hashes,
// otherwise the one before the newest. Reports still go through the server's own parsing, so the
// rows hold what ingest would have made of the same bodies.
void HistoryRun::StoreBefore()
{
    SqlOptions options;
    options.location = database_.Location();
    options.create = true;
    const auto db = OpenSqlConnection(options);
    const bool plain = history_.start == Start::PlainHashes;
    MigrateTo(*db, plain ? 3 : Migrations().back().version - 1);
    std::vector<std::string_view> columns;
    for (const ReportColumn& column : ReportColumns()) columns.push_back(column.name);
    // raw_body is no part of ReportColumns, so it goes last here and its value last below;
    // InsertRows gets names and values that must line up.
    columns.push_back("raw_body");
    for (const Post& post : history_.before) {
        const std::string game = kGames[post.game];
        Report report = MakeReport(ParseReportBody(BodyOf(post)).fields, BodyOf(post), post.atMs);
        report.game = game;
        // With plain hashes the hash is stored as it was sent; otherwise as the keyed id, made
        // with the same key file the server will read.
        if (report.machineHash && !plain) report.machineHash = key_.KeyedId(*report.machineHash);
        // On Postgres the partition for the report's day is asked for before the row goes in.
        if (db->Dialect() == SqlDialect::Postgres) {
            db->Query("SELECT tally_report_partition(CAST(? AS BIGINT))", {post.atMs / kDay});
        }
        std::vector<SqlParam> values;
        for (const ReportColumn& column : ReportColumns()) values.push_back(column.value(report));
        values.emplace_back(SqlBytes{report.rawBody});
        db->InsertRows("reports", columns, values);
        // Not folding: no folder runs yet, so the oracle learns that these were caught up from a
        // later Folded().
        oracle_.Stored(post, post.atMs, false);
    }
}

void HistoryRun::StartServer(bool folds)
{
    std::vector<std::string> args = {"--keep-days", std::to_string(history_.keepDays), "--games", "beta"};
    if (!folds) args.push_back("--no-fold");
    Server server;
    server.folds = folds;
    // A start that fails is rethrown as Failure, so that it ends as a reported result rather than
    // leaving Run as an exception.
    try {
        server.process = std::make_unique<TestServer>(database_.Location(), args, clock_.Environment());
    } catch (const std::exception& error) {
        throw Failure(std::string("the server did not start: ") + error.what());
    }
    servers_.push_back(std::move(server));
}

// Tells whether waiting makes sense: with --no-fold on each server nothing would catch up, and
// AwaitCaughtUp would run into its deadline.
bool HistoryRun::Folding() const
{
    return std::any_of(servers_.begin(), servers_.end(), [](const Server& server) { return server.folds; });
}

void HistoryRun::Restart(int signal)
{
    // The flags are saved first because servers_ is emptied. The servers are all stopped before
    // the first new one starts, so none takes over from another in between.
    std::vector<bool> folds;
    for (Server& server : servers_) {
        folds.push_back(server.folds);
        server.process->Stop(signal);
    }
    servers_.clear();
    for (const bool fold : folds) StartServer(fold);
    Settle();
}

void HistoryRun::RestartAll(bool folds)
{
    // What was acknowledged is folded before the folder stops (the oracle counts on it).
    if (Folding()) AwaitCaughtUp();
    // Keeps the number of servers but gives them one common setting, unlike Restart, which gives
    // each its own back.
    const std::size_t count = servers_.size();
    for (Server& server : servers_) server.process->Stop(SIGTERM);
    servers_.clear();
    for (std::size_t i = 0; i < count; ++i) StartServer(folds);
    Settle();
}

void HistoryRun::Settle()
{
    // Without a folder there is neither catching up nor a daily pass to wait for.
    if (!Folding()) return;
    AwaitCaughtUp();
    AwaitPass();
    // Comes last: the oracle lets go of days by what it knows to be folded, and AwaitCaughtUp has
    // just told it.
    oracle_.Pass(clock_.Today(), history_.keepDays);
}

void HistoryRun::AwaitCaughtUp()
{
    // Real time, since the fake clock is only in the children's environment and would never reach
    // a deadline by itself.
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const Server& server : servers_) {
            last = Request(server.process->DashboardPort(), "GET", "/api/status").body;
            // One server that says so is enough, as they share the database. The text is matched
            // as written, without a space after the colon.
            if (last.find("\"caught_up\":true") != std::string::npos) {
                oracle_.Folded();
                return;
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    throw Failure("the roll-ups did not catch up within 90 s: " + last);
}

void HistoryRun::AwaitPass()
{
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    std::optional<std::string> last;
    while (std::chrono::steady_clock::now() < deadline) {
        last = database_.Value("SELECT expired_at FROM expiry_state");
        // Compares days, not times: a pass made earlier on the same day counts, so a restart
        // within that day need not see a new one.
        if (last && std::stoll(*last) / kDay == clock_.Today()) return;
        std::this_thread::sleep_for(20ms);
    }
    throw Failure("no retention pass on " + DayText(clock_.Today()) + " within 90 s (the last at "
                  + last.value_or("none") + ")");
}

unsigned short HistoryRun::IngestPort()
{
    // With two servers the calls give the first, the second, the first again, so reports reach
    // both.
    return servers_[static_cast<std::size_t>(next_++) % servers_.size()].process->Port();
}

void HistoryRun::Send(const Post& post)
{
    const std::string game = kGames[post.game];
    // The unnamed game posts to plain "collect"; the others carry their name in the path.
    const HttpAnswer answer = PlugInPost(IngestPort(), game.empty() ? "collect" : "collect/" + game, BodyOf(post));
    if (answer.status != 200) {
        throw Failure("a report was answered " + std::to_string(answer.status) + " " + answer.body + ": "
                      + BodyOf(post));
    }
    // The clock stands still during the request, so this is the same time the server read.
    oracle_.Stored(post, clock_.Now(), Folding());
}

void HistoryRun::SendAtOnce(const std::vector<Post>& posts)
{
    // One slot per thread, sized beforehand, so the threads write without a lock.
    std::vector<int> statuses(posts.size());
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < posts.size(); ++i) {
            const std::string game = kGames[posts[i].game];
            // Port and path are worked out here, on the calling thread, and copied in: next_ has
            // no lock, and game is gone when the loop turns.
            threads.emplace_back([&, i, port = IngestPort(), path = game.empty() ? "collect" : "collect/" + game] {
                try {
                    statuses[i] = PlugInPost(port, path, BodyOf(posts[i])).status;
                } catch (const std::exception&) {
                    // An exception leaving a thread would end the test program; -1 becomes a
                    // Failure below instead.
                    statuses[i] = -1;
                }
            });
        }
    }
    // The inner block has joined the threads, so the statuses are final. The oracle takes the
    // reports in the order of posts, whatever order they arrived in.
    for (std::size_t i = 0; i < posts.size(); ++i) {
        if (statuses[i] != 200)
            throw Failure("a report was answered " + std::to_string(statuses[i]) + ": " + BodyOf(posts[i]));
        oracle_.Stored(posts[i], clock_.Now(), Folding());
    }
}

std::unique_ptr<ChildProcess> HistoryRun::StartCommand(const std::vector<std::string>& args, const std::string& output)
{
    std::vector<std::string> argv = {ServerBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Commands work on the servers' database and key file, and under their clock, so a forget
    // finds the same keyed id.
    argv.insert(argv.end(), {"--database", database_.Location(), "--secret-file", KeyFileOf(database_.Location())});
    return std::make_unique<ChildProcess>(argv, clock_.Environment(), output);
}

void HistoryRun::RunCommand(const std::vector<std::string>& args)
{
    const std::string output = dir_ / ("command" + std::to_string(++commands_));
    const auto command = StartCommand(args, output);
    const auto code = command->Wait(120s);
    // Wait gives nothing on a timeout, which also differs from 0, so a command that hangs fails
    // too. args needs at least two words for this text.
    if (code != 0) throw Failure("tallyserver " + args[0] + " " + args[1] + " failed: " + ReadFile(output));
}

void HistoryRun::Take(const Step& step)
{
    switch (step.kind) {
    case StepKind::Report: Send(step.posts[0]); break;
    case StepKind::Burst: SendAtOnce(step.posts); break;
    case StepKind::ForgetDuringBurst: {
        const std::string output = dir_ / ("command" + std::to_string(++commands_));
        // Started without waiting, so the forget and the burst run against each other; the oracle
        // applies the forget after the whole burst.
        const auto command = StartCommand({"machine", "forget", "--md5", Md5Of(step.machine)}, output);
        SendAtOnce(step.posts);
        if (command->Wait(120s) != 0) throw Failure("machine forget failed: " + ReadFile(output));
        oracle_.Forget(step.machine);
        break;
    }
    case StepKind::Clock: {
        const std::int64_t before = clock_.Today();
        // Nothing left to fold when the day changes: the pass lets go of whole days.
        if (Folding()) AwaitCaughtUp();
        clock_.Set(clock_.Now() + step.clockMs);
        // A move within the day brings no new pass, so there is nothing to settle.
        if (clock_.Today() != before) Settle();
        break;
    }
    case StepKind::Restart: Restart(SIGTERM); break;
    case StepKind::Kill: Restart(SIGKILL); break;
    case StepKind::Forget: {
        const int machine = step.machine >= 0 ? step.machine : oracle_.NewestMachine();
        // A negative machine in the step means the newest one; if no report with a hash came yet,
        // the step does nothing.
        if (machine < 0) break;
        RunCommand({"machine", "forget", "--md5", Md5Of(machine)});
        oracle_.Forget(machine);
        break;
    }
    case StepKind::Expire:
        // As with the clock, folding is finished first, so that server and oracle let go of days
        // with the same numbers in them.
        if (Folding()) AwaitCaughtUp();
        RunCommand({"expire", "--keep-days", std::to_string(step.keepDays)});
        oracle_.Pass(clock_.Today(), step.keepDays);
        break;
    case StepKind::FolderOff: RestartAll(false); break;
    case StepKind::FolderOn: RestartAll(true); break;
    case StepKind::SecondServer:
        // Takes turns: the first such step adds a server, the next one stops the older, leaving
        // one again.
        if (servers_.size() == 1) {
            StartServer(servers_[0].folds);
        } else {
            // The first, which holds the folder's lock: the other takes over.
            servers_.front().process->Stop(SIGTERM);
            servers_.erase(servers_.begin());
            Settle();
        }
        break;
    case StepKind::Check:
        // With no folder the roll-ups stand still, and waiting for them would fail the history.
        if (Folding()) Check(step.rangeSeed);
        break;
    }
}

void HistoryRun::Check(int rangeSeed)
{
    AwaitCaughtUp();
    auto [first, last] = oracle_.Span();
    // No reports yet: ask about today alone.
    if (first == 0) first = last = clock_.Today();
    // Widened to hold today and one day more on each side, so empty days are asked for too.
    // Reports on days 100 to 104 with today 103 give 99 to 105, a span of 7.
    first = std::min(first, clock_.Today()) - 1;
    last = std::max(last, clock_.Today()) + 1;
    const std::int64_t span = last - first + 1;
    for (const std::string& game : kGames) {
        Ask whole{"", game, first, last, std::nullopt, ""};
        for (const char* path : {"/api/summary", "/api/players", "/api/chapters", "/api/sessions", "/api/hardware",
                                 "/api/messages", "/api/retention", "/export.csv", "/export.ndjson"}) {
            Ask ask = whole;
            ask.path = path;
            Compare(ask);
        }
        for (const auto& [path, extra] :
             std::vector<std::pair<std::string, std::string>>{{"/api/messages", "&hide_ticks=1"},
                                                              {"/api/retention", "&cohort=day"},
                                                              {"/api/compare", "&a=1.0&b=1.1"},
                                                              {"/api/live", ""}}) {
            Ask ask = whole;
            ask.path = path;
            ask.extra = extra;
            if (path == "/api/live" && !oracle_.LiveIsExact(game, clock_.Now())) continue;
            Compare(ask);
        }
        // A part of the range, for one version.
        Ask part = whole;
        // The seed picks the range by remainders. Seed 25 with days 99 to 105: 25 % 7 = 4 starts
        // at 103; 25 / 7 = 3 more days would be 106, cut to 105.
        part.fromDay = first + rangeSeed % span;
        part.toDay = std::min(last, part.fromDay + (rangeSeed / 7) % span);
        // One value beyond the last index stands for no version filter.
        const int version = (rangeSeed / 11) % static_cast<int>(kVersions.size() + 1);
        // (An empty version asks for every version.)
        if (version < static_cast<int>(kVersions.size()) && !kVersions[static_cast<std::size_t>(version)].empty())
            part.version = kVersions[static_cast<std::size_t>(version)];
        for (const char* path : {"/api/summary", "/api/players", "/api/chapters", "/api/sessions", "/api/hardware",
                                 "/api/messages", "/export.ndjson"}) {
            Ask ask = part;
            ask.path = path;
            Compare(ask);
        }
    }
}

void HistoryRun::Compare(const Ask& ask)
{
    const std::string url = ask.Url();
    const HttpAnswer answer = Request(servers_.front().process->DashboardPort(), "GET", url);
    if (answer.status != 200)
        throw Failure("GET " + url + " answered " + std::to_string(answer.status) + ": " + answer.body);
    // Uses the clock's full milliseconds, which matter for the live answer.
    json expected = oracle_.Expected(ask, clock_.Now());
    json actual;
    if (ask.path.starts_with("/export")) {
        actual = ExportRows(answer.body, ask.path == "/export.csv");
    } else {
        actual = json::parse(answer.body);
    }
    if (ask.path == "/api/messages") {
        // Texts of equal reports and first day come in the order of their numbers, which
        // only the server knows: compared by text, their order apart.
        const json& shown = actual["messages"];
        // The order is checked before the sort below hides it. Reports are negated so that a
        // smaller pair comes first: 5 reports before 3 gives -5, -3; at equal counts the earlier
        // first day leads, and equal pairs pass.
        for (std::size_t i = 1; i < shown.size(); ++i) {
            const auto a = std::make_pair(-shown[i - 1]["reports"].get<std::int64_t>(), shown[i - 1]["first_seen"]);
            const auto b = std::make_pair(-shown[i]["reports"].get<std::int64_t>(), shown[i]["first_seen"]);
            if (b < a) throw Failure("GET " + url + ": messages out of order: " + shown.dump());
        }
        for (json* answerOf : {&expected, &actual}) {
            std::sort((*answerOf)["messages"].begin(), (*answerOf)["messages"].end(),
                      [](const json& a, const json& b) { return a["text"] < b["text"]; });
        }
    }
    const std::string difference = Difference(expected, actual);
    if (!difference.empty())
        throw Failure("GET " + url + " (clock " + std::to_string(clock_.Now()) + "): " + difference);
}

}  // namespace

std::string Run(const History& history)
{
    // A new object per history: directory, database, clock and oracle start empty and nothing
    // carries over.
    HistoryRun run(history);
    return run.Run();
}

}  // namespace history
