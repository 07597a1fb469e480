// Players' data: machine hashes kept only as keyed ids, everywhere and from the first
// byte stored; a database keyed before converted; a server with another key refused.
// Every test runs on SQLite and on PostgreSQL.
#include "Clock.h"
#include "Fixtures.h"
#include "dashboard/Filter.h"
#include "privacy/KeyedBody.h"
#include "privacy/Expiry.h"
#include "privacy/MachineForget.h"
#include "privacy/MachineKey.h"
#include "storage/Migrations.h"
#include "storage/SqlConnection.h"

#include <libpq-fe.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs server processes and the command-line tool against a test database, then searches tables,
// logs, exports and dashboard answers for what should be gone or kept. Reports go in over HTTP or
// straight into the tables, AwaitRollups lets the folding catch up, a command or another server
// changes the data, and the results are compared. That wait must come before any figure is read,
// because posting a report doesn't by itself bring the figures up to date. This hash is the one in
// GermanBody's text, which lets WithHash swap in another machine.
constexpr const char* kMd5 = "3c8e6cd3c9ad5e6f1d0c6a5c3f6b6b47";

// Writes two lower-case digits for each byte, the high half first, so "{" (0x7B) becomes "7b".
std::string Hex(const std::string& bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        // Where char is signed, byte 0xFC is -4 and would shift to index -1; the cast keeps the
        // index between 0 and 15.
        out += kDigits[static_cast<unsigned char>(c) >> 4];
        out += kDigits[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

std::string Upper(std::string text)
{
    // std::toupper is defined only for unsigned char values and EOF, hence the cast before the
    // call.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Whether text holds secret in any form a database may show it: as it is, in capitals, or
// hex-coded (PostgreSQL's bytea as text).
bool Holds(const std::string& text, const std::string& secret)
{
    for (const std::string& form : {secret, Upper(secret), Hex(secret)}) {
        // An empty secret would be found in every text, so callers must pass a real one.
        // Mixed-case spellings aren't looked for.
        if (text.find(form) != std::string::npos) return true;
    }
    return false;
}

std::string WithHash(const std::string& body, const std::string& hash)
{
    std::string out = body;
    // Replaces only the first occurrence, and the new value may have another length. A body
    // without kMd5 makes find return npos, and replace then throws std::out_of_range.
    out.replace(out.find(kMd5), 32, hash);
    return out;
}

using KeyedIds = OnEachDatabase;

// The same machine reports before and after a restart, and on PostgreSQL to two servers at once.
// Every report must end up under one keyed id, while neither the plain hash nor the key turns up
// in the database or the logs.
TEST_P(KeyedIds, TheHashIsKeptNowhereAndItsKeyedIdStaysTheSame)
{
    std::string logs;
    {
        TestServer first(database.Location());
        EXPECT_EQ(PlugInPost(first.Port(), "collect", GermanBody("first")).status, 200);
        // A refused body (a number where a text belongs) that holds the hash.
        EXPECT_EQ(
            Request(first.Port(), "POST", "/collect", "{\"hash\": \"" + std::string(kMd5) + "\", \"n\": 8}").status,
            400);
        // Taken before the scope ends, because the log is read through the server object.
        logs += first.Log();
    }
    {
        // Restarted; on PostgreSQL two servers at once, with the same key file.
        std::vector<std::unique_ptr<TestServer>> servers;
        servers.push_back(std::make_unique<TestServer>(database.Location()));
        // Both servers stay in the vector and so run side by side; SQLite gets one server only.
        if (GetParam() == DatabaseKind::Postgres) servers.push_back(std::make_unique<TestServer>(database.Location()));
        for (const auto& server : servers) {
            EXPECT_EQ(PlugInPost(server->Port(), "collect", GermanBody("again")).status, 200) << server->Log();
        }
        AwaitRollups(servers[0]->DashboardPort());
        const std::string exported = Request(servers[0]->DashboardPort(), "GET", "/export.ndjson").body;
        EXPECT_FALSE(Holds(exported, kMd5));
        for (const auto& server : servers) logs += server->Log();
    }
    // Worked out here from the key file alone, so the match below shows that the id depends on the
    // key and the hash and not on which server stored the report.
    const std::string keyed = MachineKey(KeyFileOf(database.Location())).KeyedId(kMd5);
    // A single row means that the restart and the second server brought no second id.
    EXPECT_EQ(database.Query("SELECT DISTINCT machine_hash FROM reports"), std::vector<Row>{{keyed}});
    EXPECT_EQ(database.Value("SELECT count(*) FROM machines"), "1");
    // One report before the restart and one for each server after it: 1 + 2 on PostgreSQL, 1 + 1
    // on SQLite. The refused body isn't counted.
    EXPECT_EQ(Count("reports"), GetParam() == DatabaseKind::Postgres ? "3" : "2");

    const std::string stored = database.Everything();
    EXPECT_FALSE(Holds(stored, kMd5));
    // Shows that the dump really reaches the stored ids; without this, an empty dump would pass
    // the check for the plain hash.
    EXPECT_TRUE(Holds(stored, keyed));
    EXPECT_FALSE(Holds(logs, kMd5)) << logs;
    // Nor is the key itself anywhere but in its file.
    const std::string key = ReadFile(KeyFileOf(database.Location())).substr(0, 64);
    EXPECT_FALSE(Holds(stored, key));
    EXPECT_FALSE(Holds(logs, key));
}

// The first server ties the database to its key. Servers with other keys must then exit without
// listening, and the first key must still work afterwards.
TEST_P(KeyedIds, AServerWithAnotherKeyRefusesTheDatabase)
{
    {
        TestServer first(database.Location());
        EXPECT_EQ(PlugInPost(first.Port(), "collect", GermanBody("first")).status, 200);
    }
    const TempDir dir;
    ASSERT_TRUE(MakeKeyFileIfMissing(dir / "other.key"));
    // Another key's file, and none (the server makes one, finds it is not the database's,
    // and takes it away again).
    for (const std::string& file : {dir / "other.key", dir / "missing.key"}) {
        // Started as a plain child process, because it is expected to exit by itself instead of
        // becoming ready.
        ChildProcess server({ServerBinary(), "--listen", "127.0.0.1:0", "--dashboard", "127.0.0.1:0", "--database",
                             database.Location(), "--secret-file", file},
                            {}, dir / "log");
        EXPECT_EQ(server.Wait(60s), 1) << file;
        EXPECT_NE(ReadFile(dir / "log").find("keyed with another machine key"), std::string::npos)
            << ReadFile(dir / "log");
        // The refusal has to come before the ports open; otherwise a report could be stored under
        // the wrong key.
        EXPECT_EQ(ReadFile(dir / "log").find("listening on"), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.key"));
    // The refused starts must have left nothing behind that locks out the rightful key.
    TestServer again(database.Location());
    EXPECT_EQ(PlugInPost(again.Port(), "collect", GermanBody("again")).status, 200);
}

// A database as a server before keyed ids left it: the first three schema steps, reports
// and a reject holding plain hashes.
void MakeDatabaseOfStepThree(const TestDatabase& database, const std::vector<std::string>& bodies,
                             const std::vector<std::string>& hashes, std::int64_t at)
{
    SqlOptions options;
    options.location = database.Location();
    options.create = true;
    const auto db = OpenSqlConnection(options);
    // Each migration carries one text per dialect, and only PostgreSQL needs a partition for the
    // day before rows go in.
    const bool postgres = db->Dialect() == SqlDialect::Postgres;
    db->Exec("CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, description TEXT NOT NULL, "
             "applied_at BIGINT NOT NULL)");
    for (const Migration& step : Migrations()) {
        // Relies on the steps being listed in ascending version order: the first one above 3 ends
        // the loop.
        if (step.version > 3) break;
        db->Exec(postgres ? step.postgres : step.sqlite);
        // Each applied step is recorded, so that a server opening the database later goes on from
        // step 4 instead of creating the tables again.
        db->Query("INSERT INTO schema_migrations (version, description, applied_at) VALUES (?, ?, 0)",
                  {step.version, step.description});
    }
    // Only the day of the first report gets a partition, so at plus the number of bodies, in
    // milliseconds, must not run past midnight UTC.
    if (postgres) db->Query("SELECT tally_report_partition(?)", {at / kDayMsInTests});
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        // The plain hash goes in twice, in its column and inside raw_body, and a conversion has to
        // change both. Times rise by 1 ms per row.
        db->Query("INSERT INTO reports (received_at, machine_hash, game_version, chapter, code_page_unknown, raw_body) "
                  "VALUES (?, ?, '1.0', '3', ?, ?)",
                  {at + static_cast<std::int64_t>(i), hashes[i], false, SqlBytes{bodies[i]}});
    }
    // The reject belongs to the first machine, so hashes must not be empty; both callers put kMd5
    // there.
    const std::string reject = "{\"hash\": \"" + hashes[0] + "\", \"n\": 8}";
    db->Query("INSERT INTO rejects (received_at, reason, detail, raw_body) VALUES (?, 'not_a_string', 'n', ?)",
              {at, SqlBytes{reject}});
}

// Starts the current server on the old database and posts for a known machine while conversion may
// still be running. Afterwards rows, bodies and rejects must all carry keyed ids, with the machine
// counts unaffected.
TEST_P(KeyedIds, ADatabaseKeyedBeforeIsConvertedAndNoMachineCountsTwice)
{
    // Four reports from three machines: kMd5 is there twice, to show that its rows end up under
    // one id.
    const std::vector<std::string> hashes = {kMd5, "00000000000000000000000000000002", kMd5,
                                             "00000000000000000000000000000003"};
    std::vector<std::string> bodies;
    for (const std::string& hash : hashes) bodies.push_back(WithHash(GermanBody("before"), hash));
    MakeDatabaseOfStepThree(database, bodies, hashes, NowMillis() - kHourMs);

    TestServer server(database.Location());
    // The same machine again meanwhile: stored keyed at once, counted once.
    EXPECT_EQ(PlugInPost(server.Port(), "collect", GermanBody("after")).status, 200);
    // The checks below read converted rows, so they have to wait until the background work has
    // caught up.
    AwaitRollups(server.DashboardPort());

    const MachineKey key(KeyFileOf(database.Location()));
    const auto rows = database.Query("SELECT machine_hash, raw_body FROM reports ORDER BY id");
    ASSERT_EQ(rows.size(), 5u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Rows 0 to 3 are the old reports in the order they were inserted; row 4 is the one posted
        // to the running server.
        const std::string hash = i < hashes.size() ? hashes[i] : kMd5;
        const std::string body = i < bodies.size() ? bodies[i] : GermanBody("after");
        EXPECT_EQ(rows[i][0], key.KeyedId(hash)) << i;
        // The whole body is compared, so conversion may replace the hash and must leave every
        // other byte alone.
        EXPECT_EQ(rows[i][1], WithKeyedHash(body, key.KeyedId(hash))) << i;
    }
    EXPECT_EQ(database.Value("SELECT raw_body FROM rejects"), "{\"hash\": \"" + key.KeyedId(kMd5) + "\", \"n\": 8}");
    EXPECT_EQ(database.Value("SELECT count(*) FROM machines"), "3");
    // Together with the count above this rules out both a second row for one machine and a plain
    // id left beside its keyed one.
    EXPECT_EQ(database.Value("SELECT count(DISTINCT machine_hash) FROM machines"), "3");
    const std::string summary = Request(server.DashboardPort(), "GET", "/api/summary").body;
    EXPECT_NE(summary.find("\"machines\":3"), std::string::npos) << summary;
}

ON_EACH_DATABASE(KeyedIds);

// The code is optional, as Wait returns it; comparing an empty one with 0 or 1 fails the check,
// and the output is there to print.
struct CommandRun {
    std::optional<int> code;
    std::string output;  // standard output and error
};

// tallyserver machine ... against the database, beside the running server.
CommandRun Machine(const TestDatabase& database, const std::vector<std::string>& args)
{
    // Declared before the child process, so the folder that receives the output is removed only
    // after the process object is gone.
    const TempDir dir;
    std::vector<std::string> argv = {ServerBinary(), "machine"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The database goes last because args starts with the verb, which has to follow "machine"
    // directly.
    argv.insert(argv.end(), {"--database", database.Location()});
    ChildProcess command(WithKeyFile(std::move(argv)), {}, dir / "out");
    const auto code = command.Wait(120s);
    return {code, ReadFile(dir / "out")};
}

// tallyserver expire ... against the database.
CommandRun Expire(const TestDatabase& database, const std::vector<std::string>& args)
{
    const TempDir dir;
    std::vector<std::string> argv = {ServerBinary(), "expire", "--database", database.Location()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Unlike Machine, this passes no key file: expiry goes by dates and doesn't have to turn a
    // hash into an id.
    ChildProcess command(argv, {}, dir / "out");
    const auto code = command.Wait(120s);
    return {code, ReadFile(dir / "out")};
}

// A command without --database looks for reports.sqlite3 in the folder it runs in: when
// that is not there, it says so, where it looked, and makes nothing.
TEST(PlayersDataCommands, WithoutTheirDatabaseSayWhereTheyLookedAndMakeNothing)
{
    const TempDir dir;
    for (const std::string& command : {std::string("machine export --message code"),
                                       "machine forget --md5 " + std::string(kMd5), std::string("expire")}) {
        // Bash takes the two arguments after the script as $0 and $1, here the folder and the
        // program. A failed cd stops the run, and exec makes the exit code the program's own. The
        // command is pasted in unquoted so that the shell splits it into words.
        ChildProcess run({"/bin/bash", "-c", "cd \"$0\" && exec \"$1\" " + command, dir.Path(), ServerBinary()}, {},
                         dir / "out");
        EXPECT_EQ(run.Wait(60s), 1) << command;
        const std::string said = ReadFile(dir / "out");
        EXPECT_NE(said.find("found no database at " + dir / "reports.sqlite3"), std::string::npos) << said;
        EXPECT_NE(said.find("--database"), std::string::npos) << said;
        // The captured output lies in the same folder, so it has to go before the folder can be
        // checked for being empty.
        std::filesystem::remove(dir / "out");
        EXPECT_TRUE(std::filesystem::is_empty(dir.Path())) << command;
    }
}

// Reports of other machines, posted one after another until stopped; the messages of
// those answered 200.
class OtherPlayers {
public:
    // Posts from its own thread as soon as it is built. The list of messages is written by that
    // thread alone and read only after the join in Stop, so it needs no lock.
    explicit OtherPlayers(unsigned short port)
        : thread_([this, port](std::stop_token stop) {
              for (int i = 0; !stop.stop_requested(); ++i) {
                  char hash[33];
                  // Cycles through five machines, 100 to 104, written as 32 hex digits ("...64" to
                  // "...68"); the 33rd byte is for the terminating zero.
                  std::snprintf(hash, sizeof hash, "%032x", 100 + i % 5);
                  const std::string message = "load " + std::to_string(i);
                  if (PlugInPost(port, "collect", WithHash(GermanBody(message), hash)).status == 200) {
                      acknowledged_.push_back(message);
                  }
                  std::this_thread::sleep_for(2ms);
              }
          })
    {}
    std::vector<std::string> Stop()
    {
        // The flag is seen between posts, so the last request finishes and is recorded before join
        // returns. Call this once only: a second join on the same thread throws.
        thread_.request_stop();
        thread_.join();
        return acknowledged_;
    }

private:
    std::vector<std::string> acknowledged_;
    // Must stay below acknowledged_: members are built in order and destroyed in reverse, so the
    // list exists before the thread starts and outlives it.
    std::jthread thread_;
};

using MachineRequests = OnEachDatabase;

// One machine sends three good reports and a refused one, then is exported and forgotten while
// five others keep posting. The dashboard must then read as if it had never been there, and no
// acknowledged report of the others may be missing.
TEST_P(MachineRequests, AMachineIsExportedThenForgottenWhileOthersReport)
{
    TestServer server(database.Location());
    const std::string code = "privacy request 7K3F-Q9";
    for (const std::string& message : {std::string("chapter 3"), code, std::string("chapter 4")}) {
        ASSERT_EQ(PlugInPost(server.Port(), "collect", GermanBody(message)).status, 200);
    }
    ASSERT_EQ(Request(server.Port(), "POST", "/collect", "{\"hash\": \"" + std::string(kMd5) + "\", \"n\": 8}").status,
              400);
    AwaitRollups(server.DashboardPort());
    // Started only after the machine's own reports are folded, so forget has to take them out of
    // finished figures while new ones are being added.
    OtherPlayers others(server.Port());
    const std::string keyed = MachineKey(KeyFileOf(database.Location())).KeyedId(kMd5);

    // Found by the message it sent: its three reports, and nothing of the others'.
    const CommandRun exported = Machine(database, {"export", "--message", code});
    ASSERT_EQ(exported.code, 0) << exported.output;
    std::size_t lines = 0;
    // Each exported report begins with this text. The ++at moves past a match, as find would
    // otherwise return the same place forever.
    for (std::size_t at = 0; (at = exported.output.find("{\"id\":", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 3u) << exported.output;
    EXPECT_NE(exported.output.find(code), std::string::npos);
    EXPECT_EQ(exported.output.find("load "), std::string::npos);
    EXPECT_FALSE(Holds(exported.output, kMd5));
    // A message that nobody sent ends with code 1, not with an empty export and success.
    EXPECT_EQ(Machine(database, {"export", "--message", "nobody sent this"}).code, 1);

    // Given in capitals: the command must bring the hash to one case before keying it, or it would
    // look for another id.
    const CommandRun forgotten = Machine(database, {"forget", "--md5", Upper(kMd5)});
    ASSERT_EQ(forgotten.code, 0) << forgotten.output;
    EXPECT_NE(forgotten.output.find("3 reports, 1 refused report,"), std::string::npos) << forgotten.output;
    // Posting goes on until forget has ended, so the whole command ran under load.
    const std::vector<std::string> acknowledged = others.Stop();
    ASSERT_FALSE(acknowledged.empty());
    AwaitRollups(server.DashboardPort());

    // The others' reports, every one acknowledged, and nothing else.
    std::vector<std::string> stored;
    for (const Row& row : database.Query("SELECT message FROM reports ORDER BY id")) stored.push_back(row[0].value());
    // Order counts too. One thread posts and waits for each answer, so ids rise in the order of
    // the acknowledged messages.
    EXPECT_EQ(stored, acknowledged);
    EXPECT_EQ(Count("rejects"), "0");
    // The five machines of OtherPlayers; a sixth would be the forgotten one, or an empty row left
    // for it.
    EXPECT_EQ(database.Value("SELECT count(*) FROM machines"), "5");
    // The figures as if it had never reported: five machines, the others' reports, their sessions.
    const std::string summary = Request(server.DashboardPort(), "GET", "/api/summary").body;
    EXPECT_NE(summary.find("\"reports\":" + std::to_string(acknowledged.size()) + ","), std::string::npos) << summary;
    EXPECT_NE(summary.find("\"machines\":5"), std::string::npos) << summary;
    const std::string sessions = Request(server.DashboardPort(), "GET", "/api/sessions").body;
    // Each of the five machines posts without long pauses, so all its reports make a single
    // session.
    EXPECT_NE(sessions.find("\"sessions\":5,"), std::string::npos) << sessions;
    const std::string hardware = Request(server.DashboardPort(), "GET", "/api/hardware").body;
    EXPECT_EQ(hardware.find("\"machines\":6"), std::string::npos) << hardware;
    // Its texts are gone from the messages, and the messages and the last hour count the
    // others' reports alone.
    const std::string messages = Request(server.DashboardPort(), "GET", "/api/messages").body;
    EXPECT_EQ(messages.find(code), std::string::npos) << messages;
    EXPECT_EQ(messages.find("chapter 3"), std::string::npos) << messages;
    const std::string count = std::to_string(acknowledged.size());
    EXPECT_EQ(database.Value("SELECT sum(reports) FROM message_days WHERE version_id = 0"), count);
    EXPECT_EQ(database.Value("SELECT sum(reports) FROM minute_figures"), count);
    const std::string live = Request(server.DashboardPort(), "GET", "/api/live").body;
    EXPECT_EQ(live.find("\"machines\":6"), std::string::npos) << live;

    // Stopped first, so that the dump below isn't taken while the server still writes.
    server.Stop(SIGTERM);
    const std::string everything = database.Everything();
    // The keyed id has to go as well: with the key file it could still be matched to the machine's
    // hash.
    EXPECT_FALSE(Holds(everything, keyed));
    EXPECT_FALSE(Holds(everything, kMd5));
    EXPECT_FALSE(Holds(everything, code));
}

// Forget has to find a machine whose rows still hold the plain hash, because the schema is current
// but nothing has converted them yet.
TEST_P(MachineRequests, AMachineIsForgottenWhileItsReportsWaitToBeConverted)
{
    PLAIN_BUILD_ONLY();
    const std::vector<std::string> hashes = {kMd5, "00000000000000000000000000000002", kMd5,
                                             "00000000000000000000000000000003"};
    std::vector<std::string> bodies;
    for (const std::string& hash : hashes) bodies.push_back(WithHash(GermanBody("before"), hash));
    MakeDatabaseOfStepThree(database, bodies, hashes, NowMillis() - kHourMs);
    {
        // The schema brought up to date, and no folder to convert the reports yet.
        TestServer storing(database.Location(), {"--no-fold"});
        // This server has created the new tables and columns; with folding off, the old rows are
        // left as they were.
        storing.Stop(SIGTERM);
    }
    const CommandRun forgotten = Machine(database, {"forget", "--md5", kMd5});
    ASSERT_EQ(forgotten.code, 0) << forgotten.output;
    // The two reports of kMd5 and its one reject are matched by their plain hash, since no keyed
    // id is stored for them yet.
    EXPECT_NE(forgotten.output.find("2 reports, 1 refused report,"), std::string::npos) << forgotten.output;

    TestServer server(database.Location());
    AwaitRollups(server.DashboardPort());
    // Converting the rest must not bring the forgotten machine back: of three machines, two are
    // left.
    EXPECT_EQ(json::parse(Request(server.DashboardPort(), "GET", "/api/summary").body)["machines"], 2);
    EXPECT_EQ(Count("reports"), "2");
    EXPECT_EQ(Count("rejects"), "0");
}

// An open read transaction keeps SQLite from emptying its write-ahead log. The command must still
// succeed and say what it left, and the server must go on storing; once the reader is gone, a
// second run clears the log.
TEST(ForgetOnSqlite, AReaderOfTheLogHoldsUpNoReportAndWhatItKeepsIsSaid)
{
    PLAIN_BUILD_ONLY();
    const TestDatabase database(DatabaseKind::Sqlite);
    TestServer server(database.Location());
    ASSERT_EQ(PlugInPost(server.Port(), "collect", GermanBody("to forget")).status, 200);
    AwaitRollups(server.DashboardPort());
    {
        // A reader of the log (a backup, say) for the whole command.
        std::unique_ptr<sqlite3, int (*)(sqlite3*)> reader(nullptr, sqlite3_close_v2);
        sqlite3* opened = nullptr;
        sqlite3_open_v2(database.Location().c_str(), &opened, SQLITE_OPEN_READONLY, nullptr);
        // SQLite can hand out a handle even when opening fails, so it is put under the owner's
        // care before anything is checked.
        reader.reset(opened);
        // BEGIN alone takes no snapshot; the SELECT starts the read, which then lasts until the
        // connection closes at the end of the block.
        ASSERT_EQ(sqlite3_exec(opened, "BEGIN; SELECT count(*) FROM reports", nullptr, nullptr, nullptr), SQLITE_OK);
        // Atomic because the posting loop polls it from another thread. The CommandRun beside it
        // is plain and may be read only after join.
        std::atomic<bool> done{false};
        CommandRun forgotten;
        std::jthread command([&] {
            forgotten = Machine(database, {"forget", "--md5", kMd5});
            done = true;
        });
        // Reports are stored meanwhile, each within its own short wait.
        for (int i = 0; !done; ++i) {
            // The last digit makes up to ten other machines, and none of them is kMd5, so these
            // posts can't bring the forgotten one back.
            EXPECT_EQ(
                PlugInPost(server.Port(), "collect",
                           WithHash(GermanBody("other"), "0000000000000000000000000000000" + std::to_string(i % 10)))
                    .status,
                200);
        }
        command.join();
        ASSERT_EQ(forgotten.code, 0) << forgotten.output;
        EXPECT_NE(forgotten.output.find("a reader kept SQLite's write-ahead log in use"), std::string::npos)
            << forgotten.output;
    }
    // Without the reader, the log is emptied.
    const CommandRun again = Machine(database, {"forget", "--md5", kMd5});
    ASSERT_EQ(again.code, 0) << again.output;
    EXPECT_EQ(again.output.find("write-ahead log"), std::string::npos) << again.output;
    EXPECT_FALSE(Holds(ReadFile(database.Location() + "-wal"), "to forget"));
}

// Ids are handed out at insert but rows become visible at commit. A forget that read up to the
// highest visible id would miss a lower one committed later, so it has to wait for storing
// transactions that are still open.
TEST(ForgetOnPostgres, AReportCommittedAfterOneWithAHigherIdIsForgottenToo)
{
    const TestDatabase database(DatabaseKind::Postgres);
    {
        // Starts and stops at once, just to create the tables and the key file used below.
        TestServer schema(database.Location());
    }
    const std::string keyed = MachineKey(KeyFileOf(database.Location())).KeyedId(kMd5);
    // The shared advisory lock lasts until its transaction ends. Both writers can hold it
    // together, while a forget that asks for it exclusively has to wait for them.
    const std::string insert = "SELECT pg_advisory_xact_lock_shared(7311482392); "
                               "INSERT INTO reports (received_at, machine_hash, code_page_unknown, raw_body) VALUES ("
        + std::to_string(NowMillis()) + ", '" + keyed + "', FALSE, '\\x7b7d')";
    // Two storing transactions as a server's writers run them: the first takes the lower
    // id and commits after the second.
    using Connection = std::unique_ptr<PGconn, void (*)(PGconn*)>;
    const Connection late(PQconnectdb(database.Location().c_str()), PQfinish);
    const Connection early(PQconnectdb(database.Location().c_str()), PQfinish);
    // Left without COMMIT: the row has its id and the lock is held, but no other connection can
    // see it yet.
    PQclear(PQexec(late.get(), ("BEGIN; " + insert).c_str()));
    PQclear(PQexec(early.get(), ("BEGIN; " + insert + "; COMMIT").c_str()));

    SqlOptions options;
    options.location = database.Location();
    // Shows up as application_name in pg_stat_activity, which is how the loop below tells this
    // connection from the others.
    options.purpose = "forget under test";
    const auto db = OpenSqlConnection(options);
    // In a thread of its own, because it is expected to block until the late transaction commits
    // below.
    std::jthread forget([&] { ForgetMachine(*db, keyed); });
    // The late one commits once forget waits for it (or has ended without it).
    const auto until = std::chrono::steady_clock::now() + 10s;
    // Waits until forget is really held up by a lock. The 10 s limit lets a forget that never
    // waits reach the final count and fail there, instead of hanging the test.
    while (database.Value("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'forget under test' "
                          "AND wait_event_type = 'Lock'")
               == "0"
           && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    PQclear(PQexec(late.get(), "COMMIT"));
    forget.join();
    EXPECT_EQ(database.Value("SELECT count(*) FROM reports WHERE machine_hash = '" + keyed + "'"), "0");
}

// Report ids are never handed out twice: after the newest machine is forgotten, or
// retention emptied the table, a new report gets an id above every one the folder went
// past, and counts.
TEST_P(MachineRequests, AReportAfterTheNewestReporterIsForgottenCounts)
{
    // Machine b reports last and so has the highest id when it is forgotten. If c then got that id
    // again, the folder would take it as already done and leave it out.
    PLAIN_BUILD_ONLY();
    TestServer server(database.Location());
    for (const char* hash : {"0000000000000000000000000000000a", "0000000000000000000000000000000b"}) {
        ASSERT_EQ(PlugInPost(server.Port(), "collect", WithHash(GermanBody("before"), hash)).status, 200);
    }
    // Lets the folder go past both ids before the newest row is deleted, which is the state this
    // test needs.
    AwaitRollups(server.DashboardPort());
    const CommandRun forgotten = Machine(database, {"forget", "--md5", "0000000000000000000000000000000b"});
    ASSERT_EQ(forgotten.code, 0) << forgotten.output;
    ASSERT_EQ(
        PlugInPost(server.Port(), "collect", WithHash(GermanBody("after"), "0000000000000000000000000000000c")).status,
        200);
    AwaitRollups(server.DashboardPort());
    const json summary = json::parse(Request(server.DashboardPort(), "GET", "/api/summary").body);
    // Machines a and c, one report each. A reused id would leave 1 here.
    EXPECT_EQ(summary["reports"], 2) << summary;
    EXPECT_EQ(summary["machines"], 2) << summary;
}

ON_EACH_DATABASE(MachineRequests);

using Retention = OnEachDatabase;

// Stores data on both sides of a 30-day cut, notes the dashboard's answers, runs expire and
// compares. Rows that identify machines before the cut must go, counts per day must stay, and sums
// over several days become less exact and say so.
TEST_P(Retention, OldMachineDataGoesDayNumbersStayNewerDataIsUntouched)
{
    const std::int64_t today = NowMillis() / kDayMsInTests;
    // Gives a time one hour into the UTC day so many days back, well clear of midnight, so that
    // small offsets stay within the day.
    auto at = [today](std::int64_t daysAgo) { return (today - daysAgo) * kDayMsInTests + kHourMs; };
    // Made-up ids of the length of keyed ones, written straight to the tables; no hash or key is
    // involved.
    const std::string gone(64, 'a');  // last seen 39 days ago
    const std::string spanning(64, 'b');  // 40 days ago and 5 days ago
    const std::string recent(64, 'c');
    // The server's own daily pass keeps ten years here; the command runs the test's.
    TestServer server(database.Location(), {"--keep-days", "3650"});
    StoreDirectly(database,
                  {Stored(at(40), gone, "1"), Stored(at(39), gone, "2"), Stored(at(40) + 1, spanning, "1"),
                   Stored(at(5), spanning, "2"), Stored(at(2), recent, "1")});
    const std::string body = GetParam() == DatabaseKind::Sqlite ? "X'7B7D'" : "'\\x7b7d'::bytea";
    database.Execute("INSERT INTO rejects (received_at, reason, detail, raw_body) VALUES (" + std::to_string(at(40))
                     + ", 'r', 'd', " + body + "), (" + std::to_string(at(2)) + ", 'r', 'd', " + body + ")");
    AwaitRollups(server.DashboardPort());
    const std::string range = "?from=" + DayText(today - 45) + "&to=" + DayText(today);
    // Both player answers are kept as text, so the comparison after the pass covers the whole body
    // and not just one figure.
    const std::string players = Request(server.DashboardPort(), "GET", "/api/players" + range).body;
    const std::string ofVersion = Request(server.DashboardPort(), "GET", "/api/players" + range + "&version=1.0").body;
    // Days wholly before the cut, before and after.
    const std::string old = "?from=" + DayText(today - 45) + "&to=" + DayText(today - 31);
    auto answer = [&](const std::string& path) {
        return json::parse(Request(server.DashboardPort(), "GET", path + old).body);
    };
    const json chapters = answer("/api/chapters");
    // Two machines were seen 45 to 31 days ago: gone on two days and spanning on one. They are
    // counted once each while the members are still stored.
    EXPECT_EQ(answer("/api/summary")["machines"], 2);
    const std::string counts = "SELECT game, kind, version_id, day, item, machines FROM day_sets "
                               "WHERE kind <> 2 OR version_id = 0 ORDER BY 1, 2, 3, 4, 5";
    const auto setCounts = database.Query(counts);
    const auto figures = database.Query("SELECT * FROM day_figures ORDER BY game, day, version_id");
    // The first millisecond of the day 30 days ago. Rows at exactly this time are kept, which is
    // why the checks use < for old and >= for new.
    const std::string cut = std::to_string((today - 30) * kDayMsInTests);
    const std::string newer =
        "SELECT id, machine_hash, raw_body FROM reports WHERE received_at >= " + cut + " ORDER BY id";
    const auto kept = database.Query(newer);
    ASSERT_EQ(kept.size(), 2u);

    // The day is passed in, so that midnight during the test can't move the cut.
    const CommandRun run = Expire(database, {"--keep-days", "30", "--today", DayText(today)});
    ASSERT_EQ(run.code, 0) << run.output;
    // The days 40 and 39 days back are let go, but only one machine: spanning was also seen 5 days
    // ago and keeps its row.
    EXPECT_NE(run.output.find("2 days, 1 machine,"), std::string::npos) << run.output;

    // What identified a machine before the cut is gone.
    EXPECT_EQ(database.Value("SELECT count(*) FROM reports WHERE received_at < " + cut), "0");
    EXPECT_EQ(database.Value("SELECT count(*) FROM rejects"), "1");
    EXPECT_EQ(database.Query("SELECT machine_hash FROM machines ORDER BY 1"), (std::vector<Row>{{spanning}, {recent}}));
    EXPECT_EQ(database.Value("SELECT count(*) FROM machine_days WHERE day < " + std::to_string(today - 30)), "0");
    EXPECT_EQ(database.Value("SELECT count(*) FROM sessions WHERE start_at < " + cut), "0");
    EXPECT_EQ(database.Value("SELECT count(*) FROM day_sets WHERE members IS NOT NULL AND day < "
                             + std::to_string(today - 30)),
              "0");
    if (GetParam() == DatabaseKind::Postgres) {
        // The partition is named after the day without dashes. The later dash goes first, because
        // removing the one at 4 would shift the other: "2031-04-05" becomes "2031-0405", then
        // "20310405".
        const std::string partition = "reports_" + DayText(today - 40).erase(7, 1).erase(4, 1);
        EXPECT_EQ(database.Value("SELECT to_regclass('" + partition + "') IS NULL"), "1");
    }
    // The day-level numbers stay, and the dashboard shows them as before.
    EXPECT_EQ(database.Query(counts), setCounts);
    EXPECT_EQ(database.Query("SELECT * FROM day_figures ORDER BY game, day, version_id"), figures);
    EXPECT_EQ(Request(server.DashboardPort(), "GET", "/api/players" + range).body, players);
    EXPECT_EQ(Request(server.DashboardPort(), "GET", "/api/players" + range + "&version=1.0").body, ofVersion);
    // Over those days a machine now counts once per day (the one seen on both, twice), and
    // the answers say from which day they are exact.
    const json summary = answer("/api/summary");
    // Two machines 40 days ago plus one 39 days ago make 3, where the exact answer was 2: without
    // members the days can only be added up.
    EXPECT_EQ(summary["machines"], 3);
    EXPECT_EQ(summary["exact_from"], DayText(today - 30));
    json chaptersAfter = answer("/api/chapters");
    EXPECT_EQ(chaptersAfter["exact_from"], DayText(today - 30));
    EXPECT_EQ(chaptersAfter["chapters"][0]["machines"], chapters["chapters"][0]["machines"]) << chaptersAfter;
    EXPECT_EQ(chaptersAfter["chapters"][1]["machines"], chapters["chapters"][1]["machines"]) << chaptersAfter;
    const json hardware = answer("/api/hardware");
    EXPECT_EQ(hardware["machines"], 3);
    EXPECT_EQ(hardware["facets"]["resolution"][0]["machines"], 3) << hardware;
    EXPECT_EQ(hardware["facets"]["game_version"][0]["machines"], 3) << hardware;
    // Who of a cohort before the cut came back is no longer known: said apart from "not yet".
    const json oldDays =
        json::parse(Request(server.DashboardPort(), "GET", "/api/retention" + old + "&cohort=day").body);
    int cohorts = 0;
    // The loop looks only at the cohort of 40 days ago, and the count after it makes sure that the
    // cohort was there at all; otherwise a missing one would pass unseen.
    for (const json& cohort : oldDays["cohorts"]) {
        if (cohort["cohort"] != DayText(today - 40)) continue;
        ++cohorts;
        EXPECT_EQ(cohort["machines"], 2) << cohort;
        EXPECT_EQ(cohort["day_1"], "expired") << cohort;
    }
    EXPECT_EQ(cohorts, 1) << oldDays;
    // Ranges within the kept days are as exact as before.
    EXPECT_FALSE(json::parse(Request(server.DashboardPort(), "GET", "/api/summary?from=" + DayText(today - 30)).body)
                     .contains("exact_from"));
    EXPECT_EQ(database.Value("SELECT machines FROM day_facets WHERE facet = 'windows' AND day = "
                             + std::to_string(today - 40)),
              "2");
    // Newer data as it was.
    EXPECT_EQ(database.Query(newer), kept);

    server.Stop(SIGTERM);
    // Only gone is looked for, since spanning still has a report within the kept days.
    EXPECT_FALSE(Holds(database.Everything(), gone));

    // The log line follows the whole pass.
    auto passed = [](const TestServer& running) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        // Gives up quietly after 30 s; the checks after the call then fail and print the log.
        while (running.Log().find("retention:") == std::string::npos && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(50ms);
        }
    };
    {
        // A server with a longer window keeps saying from which day the numbers are exact.
        const auto before = database.Value("SELECT expired_at FROM expiry_state");
        TestServer longer(database.Location(), {"--keep-days", "3650"});
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (database.Value("SELECT expired_at FROM expiry_state") == before
               && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_NE(database.Value("SELECT expired_at FROM expiry_state"), before) << longer.Log();
        const std::string again = Request(longer.DashboardPort(), "GET", "/api/summary" + old).body;
        // The data is already gone, so a window of ten years must not move the date back: it stays
        // at the cut of the 30-day pass.
        EXPECT_EQ(json::parse(again)["exact_from"], DayText(today - 30)) << again;
    }

    // A server runs the pass itself at start: with three days, the machine last seen five
    // days ago goes too.
    TestServer shorter(database.Location(), {"--keep-days", "3"});
    passed(shorter);
    // With three days kept, spanning (5 days ago) is past the window and recent (2 days ago) is
    // not.
    EXPECT_EQ(database.Query("SELECT machine_hash FROM machines"), std::vector<Row>{{recent}}) << shorter.Log();
    EXPECT_NE(shorter.Log().find("retention:"), std::string::npos) << shorter.Log();
}

// A day's count comes from its members, so letting them go before all its reports are folded would
// lose the late ones. The pass has to move its cut back to such a day and come back later.
TEST_P(Retention, ADayWithReportsNotYetFoldedKeepsItsMachinesUntilTheyAre)
{
    const std::int64_t today = NowMillis() / kDayMsInTests;
    const std::int64_t at = (today - 40) * kDayMsInTests + kHourMs;
    auto machinesThatDay = [&](unsigned short port) {
        // A range of one day, so the first entry of "days" is the day in question.
        const std::string day = "?from=" + DayText(today - 40) + "&to=" + DayText(today - 40);
        return json::parse(Request(port, "GET", "/api/players" + day).body)["days"][0]["machines"];
    };
    {
        TestServer server(database.Location(), {"--keep-days", "3650"});
        StoreDirectly(database, {Stored(at, std::string(64, 'a'))});
        AwaitRollups(server.DashboardPort());
        server.Stop(SIGTERM);
    }
    // Stored while no server folds: the pass leaves its day as it is.
    StoreDirectly(database, {Stored(at + 1, std::string(64, 'b'))});
    const CommandRun early = Expire(database, {"--keep-days", "30"});
    ASSERT_EQ(early.code, 0) << early.output;
    // The cut asked for was 30 days ago, but the waiting report pulls it back to its own day, and
    // nothing is let go.
    EXPECT_NE(early.output.find("kept from " + DayText(today - 40) + ": let go of the machines of 0 days"),
              std::string::npos)
        << early.output;

    TestServer server(database.Location(), {"--keep-days", "3650"});
    AwaitRollups(server.DashboardPort());
    EXPECT_EQ(machinesThatDay(server.DashboardPort()), 2);
    // Once folded, the day goes, and its count stays.
    const CommandRun later = Expire(database, {"--keep-days", "30"});
    EXPECT_NE(later.output.find("let go of the machines of 1 day, 2 machines"), std::string::npos) << later.output;
    // The same 2 as before the pass, though the members behind it are gone.
    EXPECT_EQ(machinesThatDay(server.DashboardPort()), 2);
}

TEST_P(Retention, AReportAfterThePassEmptiedTheReportsCounts)
{
    PLAIN_BUILD_ONLY();
    // A quiet week with a one-day window: the pass at start folds the three and lets them go.
    const std::int64_t weekAgo = (NowMillis() / kDayMsInTests - 7) * kDayMsInTests + kHourMs;
    {
        TestServer first(database.Location());
        // Run once only to create the tables, so that the reports can be stored before a server
        // with the short window starts.
        first.Stop(SIGTERM);
    }
    StoreDirectly(database,
                  {Stored(weekAgo, std::string(64, 'a')), Stored(weekAgo + 1, std::string(64, 'b')),
                   Stored(weekAgo + 2, std::string(64, 'c'))});
    TestServer server(database.Location(), {"--keep-days", "1"});
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (Count("reports") != "0" && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    // The table must really be empty before the next post; that is the only state in which ids
    // could start again from the beginning.
    ASSERT_EQ(Count("reports"), "0") << server.Log();
    ASSERT_EQ(PlugInPost(server.Port(), "collect", GermanBody("a week later")).status, 200);
    AwaitRollups(server.DashboardPort());
    const std::string range = "?from=" + DayText(weekAgo / kDayMsInTests) + "&to=" + DayText(Today());
    const json summary = json::parse(Request(server.DashboardPort(), "GET", "/api/summary" + range).body);
    // Three reports let go and one new. If the new one got an id the folder had already passed,
    // the sum would stay at 3.
    EXPECT_EQ(summary["reports"], 4) << summary;
}

// The machine's row still says 40 days ago while a newer report waits. A pass going by that row
// alone would delete it, and the machine would then count as new today.
TEST_P(Retention, AMachineWhoseNewerReportWaitsToBeFoldedKeepsItsRow)
{
    PLAIN_BUILD_ONLY();
    const std::int64_t today = NowMillis() / kDayMsInTests;
    {
        TestServer server(database.Location(), {"--keep-days", "3650"});
        StoreDirectly(database, {Stored((today - 40) * kDayMsInTests + kHourMs, std::string(64, 'a'))});
        AwaitRollups(server.DashboardPort());
    }
    // It plays again today while no server folds; a pass meanwhile leaves its row.
    StoreDirectly(database, {Stored(today * kDayMsInTests, std::string(64, 'a'))});
    ASSERT_EQ(Expire(database, {"--keep-days", "30"}).code, 0);
    // Kept because of the report not yet folded, though the last day known in the row is before
    // the cut.
    EXPECT_EQ(Count("machines"), "1");
    TestServer server(database.Location(), {"--keep-days", "3650"});
    AwaitRollups(server.DashboardPort());
    const json days = json::parse(Request(server.DashboardPort(), "GET", "/api/players?from=" + DayText(today)).body);
    EXPECT_EQ(days["days"][0]["machines"], 1) << days;
    // It plays today but isn't new, which shows that the row with its first day survived.
    EXPECT_EQ(days["days"][0]["new"], 0) << days;
}

TEST_P(Retention, APassStopsBetweenChunksOfMachinesAndTheNextGoesOn)
{
    PLAIN_BUILD_ONLY();
    const std::int64_t longAgo = (NowMillis() / kDayMsInTests - 40) * kDayMsInTests;
    {
        TestServer server(database.Location(), {"--keep-days", "3650"});
        std::vector<StoredReport> reports;
        // All 2500 fall within the first 2.5 seconds of one day, each under an id of its own, so a
        // single day has enough machines for more than one chunk.
        for (int i = 0; i < 2500; ++i) reports.push_back(Stored(longAgo + i, "machine " + std::to_string(i)));
        StoreDirectly(database, reports);
        AwaitRollups(server.DashboardPort());
    }
    SqlOptions options;
    options.location = database.Location();
    const auto db = OpenSqlConnection(options);
    // Asked between steps: it says stop once machines began to go.
    const Expired stopped = ExpireBefore(*db, NowMillis() / kDayMsInTests - 30,
                                         [&] { return database.Value("SELECT count(*) FROM machines") == "2500"; });
    const std::string left = database.Value("SELECT count(*) FROM machines").value();
    // The callback above returns true while all 2500 rows are there and false after the first ones
    // go. Something between 0 and 2500 is left only if the pass asks between chunks and obeys.
    EXPECT_GT(std::stoi(left), 0) << stopped.machines;
    EXPECT_LT(std::stoi(left), 2500);
    // Without a callback it runs to the end, starting from the half-finished state the first pass
    // left.
    ExpireBefore(*db, NowMillis() / kDayMsInTests - 30);
    EXPECT_EQ(Count("machines"), "0");
    EXPECT_EQ(Count("sessions"), "0");
}

// Once a day's members are let go its set is only a number. A report that arrives later for that
// day has to raise the number without starting a new list of members.
TEST_P(Retention, ALateReportOfADayLetGoAddsToItsCountAndBringsNoMemberBack)
{
    PLAIN_BUILD_ONLY();
    const std::int64_t day = NowMillis() / kDayMsInTests - 40;
    TestServer server(database.Location(), {"--keep-days", "3650"});
    StoreDirectly(database,
                  {Stored(day * kDayMsInTests + kHourMs, std::string(64, 'a')),
                   Stored(day * kDayMsInTests + kHourMs, std::string(64, 'b'))});
    AwaitRollups(server.DashboardPort());
    ASSERT_EQ(Expire(database, {"--keep-days", "30"}).code, 0);
    // A report of that day arrives late (the server's clock stepped back, say).
    StoreDirectly(database, {Stored(day * kDayMsInTests + 2 * kHourMs, std::string(64, 'c'))});
    AwaitRollups(server.DashboardPort());
    // Machines a and b plus the late c make 3, and the "1" says that members is still NULL.
    EXPECT_EQ(database.Query("SELECT machines, members IS NULL FROM day_sets WHERE kind = 1 AND version_id = 0 "
                             "AND day = "
                             + std::to_string(day)),
              (std::vector<Row>{{"3", "1"}}));
}

ON_EACH_DATABASE(Retention);

// Dropping a partition needs a lock that an open reader blocks, and waiting for that lock would
// hold up storing too. The pass must delete the rows instead and leave the empty table for a later
// run.
TEST(RetentionOnPostgres, ALongReaderHoldsUpNeitherThePassNorTheReports)
{
    PLAIN_BUILD_ONLY();
    const TestDatabase database(DatabaseKind::Postgres);
    const std::int64_t today = NowMillis() / kDayMsInTests;
    TestServer server(database.Location(), {"--keep-days", "3650"});
    StoreDirectly(database, {Stored((today - 40) * kDayMsInTests + kHourMs, std::string(64, 'a'))});
    AwaitRollups(server.DashboardPort());
    // A long reader of reports (an export, pg_dump) for the whole pass.
    const std::unique_ptr<PGconn, void (*)(PGconn*)> reader(PQconnectdb(database.Location().c_str()), PQfinish);
    // The transaction stays open after the SELECT and keeps its read locks on reports and its
    // partitions until the COMMIT below.
    PQclear(PQexec(reader.get(), "BEGIN; SELECT count(*) FROM reports"));
    std::atomic<bool> done{false};
    CommandRun run;
    std::jthread pass([&] {
        run = Expire(database, {"--keep-days", "30"});
        done = true;
    });
    for (int i = 0; !done; ++i) {
        // Every post during the pass has to be answered 200, so the pass can't keep writers
        // waiting behind the reader.
        EXPECT_EQ(PlugInPost(server.Port(), "collect", GermanBody("during " + std::to_string(i))).status, 200);
    }
    // The result is a plain variable written by the thread, so it may be read only after this.
    pass.join();
    ASSERT_EQ(run.code, 0) << run.output;
    // Its day's table stays for a later pass; its rows went.
    EXPECT_NE(run.output.find("1 report (0 days dropped whole)"), std::string::npos) << run.output;
    PQclear(PQexec(reader.get(), "COMMIT"));
    const CommandRun later = Expire(database, {"--keep-days", "30"});
    // With the reader gone, the table left empty by the first pass is dropped, though it has no
    // rows to let go.
    EXPECT_NE(later.output.find("(1 day dropped whole)"), std::string::npos) << later.output;
}

}  // namespace
