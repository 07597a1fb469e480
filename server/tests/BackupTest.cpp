// Backups of an SQLite database that the server makes itself, and restores: copies made
// while reports come in hold every report answered 200 before the copy began, and only
// reports that were stored; the server's schedule keeps the newest few and says how old
// the newest is; a restore puts a copy back and refuses one that does not fit.
#include "Fixtures.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the real server binary and its backup and restore commands as child processes, then judges
// them from outside: by exit code, printed text, the files left in the folder and the messages
// read straight out of a copy. Threads that keep posting give a set of answered reports, and the
// tests compare such sets taken before and after a copy with what the copy holds. A restore runs
// only after the server on that database has stopped, except where its refusal is what is tested.
// Waits poll a log, a metric or the folder and give up after a number of tries.
struct CommandRun {
    // An empty code compares unequal to every int, so a command that gave no exit code fails the
    // same check as one that gave the wrong code.
    std::optional<int> code;
    std::string output;
};

// tallyserver COMMAND ARGS... against the SQLite database.
CommandRun Tallyserver(const std::vector<std::string>& args)
{
    const TempDir dir;
    std::vector<std::string> argv = {ServerBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess command(argv, {}, dir / "out");
    // Waited for before the output file is read, so that what the command printed last is in it.
    const auto code = command.Wait(120s);
    return {code, ReadFile(dir / "out")};
}

// The good copies in folder: names of the server's pattern, oldest first.
std::vector<fs::path> Copies(const std::string& folder)
{
    // regex_match wants the whole file name to fit, so a copy still under another name, or a side
    // file with something after .sqlite3, is not counted.
    static const std::regex name(R"(reports-\d{8}T\d{6}\.\d{3}Z\.sqlite3)");
    std::vector<fs::path> copies;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (std::regex_match(entry.path().filename().string(), name)) copies.push_back(entry.path());
    }
    // A directory is listed in no set order. The digits in the names have fixed widths, so sorting
    // by name sorts by time, and callers take back() as the newest.
    std::sort(copies.begin(), copies.end());
    return copies;
}

std::set<std::string> Messages(const std::string& sqliteFile)
{
    std::set<std::string> messages;
    sqlite3* raw = nullptr;
    // Without the create flag a missing file is not made by looking for it; the failed open then
    // shows as the throw at the prepare below.
    sqlite3_open_v2(sqliteFile.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db.get(), "SELECT message FROM reports", -1, &statement, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sqliteFile + ": " + sqlite3_errmsg(db.get()));
    }
    // Declared after db and so destroyed before it: the statement is finalized first, then the
    // connection closed.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(statement, sqlite3_finalize);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        // SQLite gives a null pointer for a NULL column, which must not reach std::string. The
        // text is copied here because the next step makes the pointer invalid.
        messages.insert(text ? text : "");
    }
    return messages;
}

// Clients that post until stopped; the messages answered 200.
class Players {
public:
    Players(unsigned short port, int clients)
    {
        for (int c = 0; c < clients; ++c) {
            // jthread passes its own stop token as the first argument. c is captured by value, as
            // the loop variable changes and is gone while the threads still run.
            threads_.emplace_back([this, port, c](std::stop_token stop) {
                // Asked only between posts, so a post under way is finished, and recorded if
                // answered 200, before the thread ends.
                for (int n = 0; !stop.stop_requested(); ++n) {
                    // Client and number together make each message unique, such as p3-17, so
                    // comparing sets of messages compares reports.
                    const std::string id = "p" + std::to_string(c) + "-" + std::to_string(n);
                    if (PlugInPost(port, "/collect", GermanBody(id)).status == 200) {
                        // Locked only once the answer is there; a lock held during the post would
                        // make the clients take turns.
                        const std::lock_guard lock(mutex_);
                        acknowledged_.insert(id);
                    }
                }
            });
        }
    }
    // Hands out a copy made under the lock, a fixed picture of that moment, while the clients go
    // on adding to the set.
    std::set<std::string> Acknowledged()
    {
        const std::lock_guard lock(mutex_);
        return acknowledged_;
    }
    // Destroying a jthread requests its stop and joins it, so no client is posting any more when
    // this returns.
    void Stop() { threads_.clear(); }

private:
    std::mutex mutex_;
    std::set<std::string> acknowledged_;
    // Last on purpose: members are destroyed in reverse order, so the threads are joined before
    // the mutex and the set they use are gone.
    std::vector<std::jthread> threads_;
};

// True also when both are equal. std::includes needs sorted ranges, which std::set gives: {a, b,
// c} includes {a, c} but not {a, d}.
bool Includes(const std::set<std::string>& all, const std::set<std::string>& some)
{
    return std::includes(all.begin(), all.end(), some.begin(), some.end());
}

TEST(SqliteBackup, CopiesMadeWhileReportsComeInHoldWhatWasAnsweredBeforeAndKeepTheNewest)
{
    const TestDatabase database(DatabaseKind::Sqlite);
    const TempDir backups;
    TestServer server(database.Location());
    // Declared after the server, so when an ASSERT leaves the test early the clients are joined
    // while the server is still there to answer them.
    Players players(server.Port(), 8);
    // The rounds wait for 200, 400 and 600 answered reports, so there are new ones to copy each
    // time.
    for (int round = 0; round < 3; ++round) {
        while (players.Acknowledged().size() < 200u * (round + 1)) std::this_thread::sleep_for(20ms);
        // Must be taken before the command starts: a later set could hold reports answered after
        // the copy began, which the copy need not have.
        const std::set<std::string> before = players.Acknowledged();
        const CommandRun run =
            Tallyserver({"backup", backups.Path(), "--database", database.Location(), "--backup-keep", "2"});
        // Taken after the command has ended, because reports stored while it ran may be in the
        // copy and are missing from the earlier set.
        const std::set<std::string> after = players.Acknowledged();
        ASSERT_EQ(run.code, 0) << run.output;
        // back() on an empty list is undefined, so the exit code is asserted first.
        const fs::path newest = Copies(backups.Path()).back();
        EXPECT_NE(run.output.find(newest.string()), std::string::npos) << run.output;
        const std::set<std::string> copied = Messages(newest);
        EXPECT_TRUE(Includes(copied, before)) << "round " << round;
        // Nothing that was not stored: every report in the copy was answered 200 by the end.
        EXPECT_TRUE(Includes(after, copied)) << "round " << round;
        struct stat status {};
        ASSERT_EQ(::stat(newest.c_str(), &status), 0);
        // The mask drops the file type bits from st_mode and leaves the permissions: read and
        // write for the owner, nothing for others.
        EXPECT_EQ(status.st_mode & 0777, 0600u) << "a copy holds players' data";
    }
    players.Stop();
    const auto copies = Copies(backups.Path());
    // Three copies were made with --backup-keep 2, so the last round had to remove the oldest.
    EXPECT_EQ(copies.size(), 2u);
    // Nothing else is left in the folder: no temporary copy, no journal.
    EXPECT_EQ(std::distance(fs::directory_iterator(backups.Path()), fs::directory_iterator()), 2);
}

TEST(SqliteBackup, TheServerBacksUpOnItsScheduleSaysHowOldTheNewestIsAndCarriesOnAfterAFailure)
{
    const TestDatabase database(DatabaseKind::Sqlite);
    const TempDir backups;
    TestServer server(database.Location(),
                      {"--backup-dir", backups.Path(), "--backup-every", "1", "--backup-keep", "2"});
    EXPECT_EQ(PlugInPost(server.Port(), "/collect", GermanBody("first")).status, 200);
    // Counts the copies reported in the log so far, reading the log anew on each call. The ++at
    // steps past the start of a match, or find would return the same place for ever.
    auto made = [&] {
        const std::string log = server.Log();
        std::size_t count = 0;
        for (std::size_t at = 0; (at = log.find("backed up to", at)) != std::string::npos; ++at) ++count;
        return count;
    };
    // Waits for three although two are kept: only from the third copy on is there one to remove.
    // 600 tries of 100 ms give it at least a minute.
    for (int tries = 0; tries < 600 && made() < 3; ++tries) std::this_thread::sleep_for(100ms);
    ASSERT_GE(made(), 3u) << server.Log();
    EXPECT_EQ(Copies(backups.Path()).size(), 2u);
    const std::string metrics = Request(server.Port(), "GET", "/metrics").body;
    const long long age = MetricValue(metrics, "tallyserver_backup_age_seconds");
    EXPECT_GE(age, 0) << metrics;
    EXPECT_LE(age, 60) << metrics;
    const auto status = nlohmann::json::parse(Request(server.DashboardPort(), "GET", "/api/status").body);
    // status is const, and operator[] on a const json needs the key to exist, so its presence is
    // asserted before it is used.
    ASSERT_TRUE(status.contains("backup")) << status.dump();
    EXPECT_TRUE(status["backup"]["last"].is_string()) << status.dump();
    EXPECT_LE(status["backup"]["age_seconds"].get<long long>(), 60);

    // The folder gone: each try fails, is counted and logged, and the server goes on storing.
    fs::remove_all(backups.Path());
    for (int tries = 0; tries < 600; ++tries) {
        if (MetricValue(Request(server.Port(), "GET", "/metrics").body, "tallyserver_backups_failed_total") >= 1) break;
        std::this_thread::sleep_for(100ms);
    }
    // Asked again because the loop above also ends when its tries run out.
    EXPECT_GE(MetricValue(Request(server.Port(), "GET", "/metrics").body, "tallyserver_backups_failed_total"), 1);
    EXPECT_NE(server.Log().find("backup failed"), std::string::npos);
    EXPECT_EQ(PlugInPost(server.Port(), "/collect", GermanBody("second")).status, 200);
    // Back again, so is the copy.
    fs::create_directory(backups.Path());
    // The folder was made anew and empty, so whatever copy turns up was made after the failures.
    for (int tries = 0; tries < 600 && Copies(backups.Path()).empty(); ++tries) std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(Copies(backups.Path()).empty()) << server.Log();
    // "second" was stored while there was no folder, so a copy made since must hold it.
    EXPECT_TRUE(Messages(Copies(backups.Path()).back()).contains("second"));
}

TEST(SqliteBackup, ANewerCopyInTheFolderPutsTheNextOffAndItsAgeIsShownUntilThen)
{
    const TestDatabase database(DatabaseKind::Sqlite);
    const TempDir backups;
    {
        // The inner scope ends this server before the next one starts on the same database.
        TestServer first(database.Location());
        EXPECT_EQ(PlugInPost(first.Port(), "/collect", GermanBody("kept")).status, 200);
        ASSERT_EQ(Tallyserver({"backup", backups.Path(), "--database", database.Location()}).code, 0);
    }
    // With 3600 between copies none falls due during the test, and the default folder state is the
    // one copy made above.
    TestServer server(database.Location(), {"--backup-dir", backups.Path(), "--backup-every", "3600"});
    const std::string metrics = Request(server.Port(), "GET", "/metrics").body;
    const long long age = MetricValue(metrics, "tallyserver_backup_age_seconds");
    // This server has made no copy itself, so the age can only come from the one it found in the
    // folder.
    EXPECT_GE(age, 0) << metrics;
    EXPECT_LE(age, 120) << metrics;
    std::this_thread::sleep_for(1s);  // what it would have made at start, had it made one
    EXPECT_EQ(Copies(backups.Path()).size(), 1u);
    EXPECT_EQ(server.Log().find("backed up to"), std::string::npos) << server.Log();
}

// The database after a copy was taken and more was stored, then the server stopped.
struct Restored {
    const char* name;
    bool lost;  // the database's files gone (a disk lost), else restored over them
};

class SqliteRestoreOver : public testing::TestWithParam<Restored> {};

TEST_P(SqliteRestoreOver, PutsTheCopyBackAndTheServerTakesReportsAgain)
{
    const TestDatabase database(DatabaseKind::Sqlite);
    const TempDir backups;
    std::set<std::string> copied;
    std::string summaryThen;
    {
        TestServer server(database.Location());
        for (int i = 0; i < 50; ++i)
            ASSERT_EQ(PlugInPost(server.Port(), "/collect", GermanBody("a" + std::to_string(i))).status, 200);
        // Waited for here and again after the restore, so that both summaries are read at the same
        // stage and can be compared as text.
        AwaitRollups(server.DashboardPort());
        summaryThen = Request(server.DashboardPort(), "GET", "/api/summary").body;
        ASSERT_EQ(Tallyserver({"backup", backups.Path(), "--database", database.Location()}).code, 0);
        // These 20 come after the copy. The database now holds 70 reports and the copy 50, so a
        // restore that did nothing would be noticed.
        for (int i = 0; i < 20; ++i)
            ASSERT_EQ(PlugInPost(server.Port(), "/collect", GermanBody("b" + std::to_string(i))).status, 200);
        copied = Messages(Copies(backups.Path()).back());
        ASSERT_EQ(copied.size(), 50u);
        // Stopped before the restore, which is refused while a server stores into the database.
        EXPECT_EQ(server.Stop(SIGTERM), 0);
    }
    if (GetParam().lost) {
        // The -wal and -shm files are SQLite's own beside the database. fs::remove returns false
        // for a file that is not there, so it does not matter whether the stopped server left
        // them.
        for (const char* extra : {"", "-wal", "-shm"}) fs::remove(database.Location() + extra);
    }
    const CommandRun run = Tallyserver({"restore", Copies(backups.Path()).back(), "--database", database.Location()});
    ASSERT_EQ(run.code, 0) << run.output;
    // Read from the file before a server opens it again, so this is the work of the restore alone.
    EXPECT_EQ(Messages(database.Location()), copied);

    TestServer again(database.Location());
    AwaitRollups(again.DashboardPort());
    EXPECT_EQ(Request(again.DashboardPort(), "GET", "/api/summary").body, summaryThen);
    EXPECT_EQ(PlugInPost(again.Port(), "/collect", GermanBody("after")).status, 200);
    // The 50 restored and the one just posted; had the 20 later ones survived, it would be 71.
    EXPECT_EQ(database.Value("SELECT count(*) FROM reports"), "51");
}

// The lambda turns the name field into the last part of the test's name, so names must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(, SqliteRestoreOver,
                         testing::Values(Restored{"OverTheDatabase", false}, Restored{"AfterTheDatabaseWasLost", true}),
                         [](const testing::TestParamInfo<Restored>& info) { return info.param.name; });

TEST(SqliteRestore, RefusesACopyThatDoesNotFitAndLeavesTheDatabaseAsItWas)
{
    const TestDatabase database(DatabaseKind::Sqlite);
    const TempDir backups;
    const TempDir other;
    std::string copy;
    {
        TestServer server(database.Location());
        ASSERT_EQ(PlugInPost(server.Port(), "/collect", GermanBody("kept")).status, 200);
        ASSERT_EQ(Tallyserver({"backup", backups.Path(), "--database", database.Location()}).code, 0);
        copy = Copies(backups.Path()).back();
        // While a server stores into the database, nothing is restored into it.
        const CommandRun running = Tallyserver({"restore", copy, "--database", database.Location()});
        EXPECT_EQ(running.code, 1);
        EXPECT_NE(running.output.find("another tallyserver"), std::string::npos) << running.output;
        // Stopped so that the refusals below are due to the copy and not to a running server.
        EXPECT_EQ(server.Stop(SIGTERM), 0);
    }
    // A copy of a newer schema, one damaged, one read with another key.
    const std::string newer = other / "newer.sqlite3";
    fs::copy_file(copy, newer);
    {
        // The scope closes this connection before the restore reads the file. The row goes into a
        // duplicate, so the good copy stays as it was for the later cases.
        sqlite3* raw = nullptr;
        sqlite3_open_v2(newer.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
        std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
        ASSERT_EQ(
            sqlite3_exec(db.get(), "INSERT INTO schema_migrations VALUES (99, 'later', 0)", nullptr, nullptr, nullptr),
            SQLITE_OK);
    }
    const std::string damaged = other / "damaged.sqlite3";
    std::string bytes = ReadFile(copy);
    // The first 4096 bytes stay, SQLite's header among them, so the file still looks like a
    // database and the damage lies further in. Bytes 4096, 4103, 4110 and so on are overwritten; a
    // file no longer than 4096 bytes would stay whole.
    for (std::size_t at = 4096; at < bytes.size(); at += 7) bytes[at] = '\x5a';
    WriteFile(damaged, bytes);
    // The copy used with this key is the good one, so the key is the only thing wrong in that
    // case.
    const std::string otherKey = other / "other.key";
    WriteFile(otherKey, std::string(64, '7'));
    ::chmod(otherKey.c_str(), 0600);

    struct Case {
        std::string copy;
        std::vector<std::string> extra;
        // Text the output must contain. It differs from case to case, so a refusal for the wrong
        // reason fails too.
        const char* said;
    };
    const Case cases[] = {
        {newer, {}, "schema version 99"},
        {damaged, {}, "damaged"},
        {copy, {"--secret-file", otherKey}, "another machine key"},
        {other / "missing.sqlite3", {}, "no such file"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"restore", c.copy, "--database", database.Location()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const CommandRun run = Tallyserver(args);
        EXPECT_EQ(run.code, 1) << c.said;
        EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
        // Checked after each case, so a refused restore that had already touched the database is
        // pinned to its case.
        EXPECT_EQ(Messages(database.Location()), std::set<std::string>{"kept"}) << c.said;
    }
    // Nor is a copy made with another key: the check fails before it gets its name.
    const CommandRun backup =
        Tallyserver({"backup", backups.Path(), "--database", database.Location(), "--secret-file", otherKey});
    EXPECT_EQ(backup.code, 1);
    EXPECT_NE(backup.output.find("another machine key"), std::string::npos) << backup.output;
    // The one copy from the start of the test: the failed run added none and did not remove it.
    EXPECT_EQ(Copies(backups.Path()).size(), 1u);
}

TEST(SqliteBackup, FlagsThatCannotWorkAreRefusedAtStart)
{
    const TempDir dir;
    struct Case {
        std::vector<std::string> args;
        // In these cases 1 stands for a folder that is not there, 2 for arguments that are missing
        // or do not go together.
        int code;
        const char* said;
    };
    const Case cases[] = {
        {{"--backup-dir", dir / "missing"}, 1, "does not exist"},
        {{"--backup-dir", dir.Path(), "--database", "postgresql://tally@127.0.0.1:1/reports", "--secret-file",
          dir / "k"},
         2,
         "pgBackRest"},
        {{"backup", dir.Path(), "--database", "postgresql://tally@127.0.0.1:1/reports"}, 2, "pgBackRest"},
        {{"backup", "--database", dir / "reports.sqlite3"}, 2, "expects a folder"},
        {{"restore", "--database", dir / "reports.sqlite3"}, 2, "expects the backup file"},
        {{"--backup-dir", dir.Path(), "--no-ingest"}, 2, "the server that stores"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--dashboard", "127.0.0.1:0"};
        // The commands are run without the two address flags, which are for starting a server.
        // Port 0 there lets the system pick a free port.
        if (c.args.front() == "backup" || c.args.front() == "restore") args.clear();
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Added only where the case names no database, so the PostgreSQL cases keep theirs and the
        // others use a file in the temporary folder.
        if (std::find(args.begin(), args.end(), "--database") == args.end()) {
            args.insert(args.end(), {"--database", dir / "reports.sqlite3"});
        }
        const CommandRun run = Tallyserver(args);
        EXPECT_EQ(run.code, c.code) << c.said << ": " << run.output;
        EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
    }
}

}  // namespace
