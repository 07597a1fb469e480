// Starting the server: a mistake that waiting will not mend ends the start with a message
// that names it and what to do, before anything is made on disk; a database that is not
// there yet is waited for, until it turns out to be one that waiting will not mend.
#include "Fixtures.h"

#include <filesystem>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// What Start hands back for a test to judge: the exit code and all the server wrote, both taken
// once the server has ended or the minute is over.
struct Ended {
    std::optional<int> code;  // nothing: still running after a minute
    std::string log;
};

// Runs the server on loopback ports of its choosing, with these flags after the defaults,
// until it ends.
Ended Start(const std::vector<std::string>& args, const std::vector<std::string>& environment = {})
{
    const TempDir dir;
    // Port 0 lets the system pick a free port, so servers running side by side do not collide. The
    // defaults come first, and a case that gives --listen or --dashboard again relies on the later
    // flag being the one that counts.
    std::vector<std::string> argv = {ServerBinary(), "--listen", "127.0.0.1:0", "--dashboard", "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    // A database named by its variable needs its key file named too when it is PostgreSQL.
    std::vector<std::string> withKey = environment;
    // The slash binds before the plus, so the path is made first and then joined to the variable's
    // name.
    withKey.push_back("TALLYSERVER_SECRET_FILE=" + dir / "machine.key");
    ChildProcess server(WithKeyFile(std::move(argv)), withKey, dir / "log");
    // A server that goes on waiting gives no code, which equals none of the expected ones, so a
    // mistake wrongly waited for fails its test instead of hanging it.
    const auto code = server.Wait(60s);
    return {code, ReadFile(dir / "log")};
}

TEST(Startup, MistakesThatWaitingWillNotMendEndTheStartAndSaySo)
{
    const TestDatabase postgres(DatabaseKind::Postgres);
    // The database belongs to the superuser, as one that a studio's administrator made.
    postgres.Execute("CREATE ROLE startup_studio LOGIN PASSWORD 'Pangolin-31'; "
                     "CREATE ROLE startup_locked NOLOGIN PASSWORD 'Pangolin-31'");
    std::string noDatabase = postgres.Location();
    // Cuts from the last slash to the end, so user, host and port stay as they were and only the
    // database's name is wrong.
    noDatabase.replace(noDatabase.rfind('/'), std::string::npos, "/no_such_database");
    // The @ and the / belong to the password but would end a part of the URL; the message has to
    // give their encoded forms, %40 and %2F.
    std::string atInPassword = postgres.LocationAs("startup_studio:Pan@golin/31");
    const TempDir dir;
    std::filesystem::create_directory(dir / "folder");
    // Code 2 goes with a setting that cannot be used as written (this URL, a host name in
    // --listen), code 1 with one that can be read but fails when it is tried.
    const struct {
        std::vector<std::string> args;
        std::string database;
        int code;
        std::vector<std::string> said;
    } cases[] = {
        {{},
         postgres.LocationAs("startup_studio:Wrong-Pangolin"),
         1,
         {"28P01", "password authentication failed", "user name or password is wrong"}},
        {{}, postgres.LocationAs("startup_ghost:Pangolin-31"), 1, {"startup_ghost"}},
        {{}, postgres.LocationAs("startup_locked:Pangolin-31"), 1, {"28000", "not permitted to log in", "ALTER ROLE"}},
        {{}, noDatabase, 1, {"3D000", "no_such_database", "CREATE DATABASE"}},
        {{},
         postgres.LocationAs("startup_studio:Pangolin-31"),
         1,
         {"the role startup_studio lacks the CREATE privilege on schema public",
          "GRANT CREATE ON SCHEMA public TO startup_studio;"}},
        {{}, atInPassword, 2, {"TALLYSERVER_DATABASE holds a URL", "percent-encode", "%40", "%2F"}},
        {{}, dir / "none/reports.sqlite3", 1, {"the folder " + dir / "none" + " does not exist"}},
        {{"--dashboard-token-file", dir / "none"}, dir / "r.sqlite3", 1, {"token file", "No such file or directory"}},
        {{"--dashboard-token-file", dir / "folder"}, dir / "r.sqlite3", 1, {"token file", "Is a directory"}},
        {{"--listen", "localhost:18087"}, dir / "r.sqlite3", 2, {"--listen", "IP address", "127.0.0.1"}},
    };
    for (const auto& c : cases) {
        const Ended ended = Start(c.args, {"TALLYSERVER_DATABASE=" + c.database});
        EXPECT_EQ(ended.code, c.code) << ended.log;
        for (const std::string& words : c.said) EXPECT_NE(ended.log.find(words), std::string::npos) << ended.log;
        EXPECT_EQ(ended.log.find("listening on"), std::string::npos) << ended.log;
        // The passwords spelt out above all hold this piece, even the one that its own @ cuts in
        // two, so one search covers them.
        EXPECT_EQ(ended.log.find("golin"), std::string::npos) << "a password is logged: " << ended.log;
    }
    // The token file and the listen address are judged before the database is opened, so none of
    // the three cases that name this file may have made it.
    EXPECT_FALSE(std::filesystem::exists(dir / "r.sqlite3"));

    // The statement the message gives is the one that mends it.
    const std::string denied =
        Start({}, {"TALLYSERVER_DATABASE=" + postgres.LocationAs("startup_studio:Pangolin-31")}).log;
    // The match points into the searched string, so denied has to be a named string that lives as
    // long as grant is read.
    std::smatch grant;
    ASSERT_TRUE(std::regex_search(denied, grant, std::regex("run in database [a-z_0-9]+: (GRANT [^;]+);"))) << denied;
    postgres.Execute(grant[1]);
    TestServer server(postgres.LocationAs("startup_studio:Pangolin-31"));
    EXPECT_EQ(PlugInPost(server.Port(), "collect", GermanBody("granted")).status, 200) << server.Log();
    // The tables were made by the granted role itself, so the one GRANT was all it needed.
    EXPECT_EQ(postgres.Value("SELECT tableowner FROM pg_tables WHERE tablename = 'reports'"), "startup_studio");
}

TEST(Startup, AListenerThatCannotListenIsNamedAndNothingIsMade)
{
    // Both ports stay taken until the test ends; the second is for the case in which both
    // listeners fail at once.
    const SilentListener taken;
    const SilentListener alsoTaken;
    const std::string address = "127.0.0.1:" + std::to_string(taken.Port());
    const std::string other = "127.0.0.1:" + std::to_string(alsoTaken.Port());
    const std::string reports = "cannot listen for reports on " + address + " (--listen or TALLYSERVER_LISTEN)";
    const std::string dashboard =
        "cannot listen for the dashboard on " + address + " (--dashboard or TALLYSERVER_DASHBOARD)";
    const TempDir dir;
    // In the first two cases the other listener keeps port 0 from Start, so one failure is named.
    // In the third, one log has to name both, so the server may not stop at the first failure.
    const struct {
        std::vector<std::string> flags;
        std::vector<std::string> named;
    } cases[] = {
        {{"--listen", address}, {reports}},
        {{"--dashboard", address}, {dashboard}},
        {{"--dashboard", other, "--listen", address},
         {reports, "cannot listen for the dashboard on " + other + " (--dashboard or TALLYSERVER_DASHBOARD)"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.flags;
        args.insert(args.end(), {"--database", dir / "reports.sqlite3"});
        const Ended ended = Start(args);
        EXPECT_EQ(ended.code, 1) << ended.log;
        for (const std::string& named : c.named) {
            EXPECT_NE(ended.log.find(named + ": Address already in use"), std::string::npos) << ended.log;
        }
        // Holds the order of the start: the ports are taken before the database file is made.
        EXPECT_FALSE(std::filesystem::exists(dir / "reports.sqlite3")) << c.flags[0];
    }
}

TEST(Startup, OneServerPerSqliteFile)
{
    const TestDatabase database(DatabaseKind::Sqlite);
    TestServer first(database.Location());
    const Ended second = Start({"--database", database.Location()});
    EXPECT_EQ(second.code, 1) << second.log;
    EXPECT_NE(second.log.find("another tallyserver stores into this file"), std::string::npos) << second.log;
    // The refused start must leave the first server working: it still stores a report, and that is
    // the only one in the file.
    EXPECT_EQ(PlugInPost(first.Port(), "collect", GermanBody("first and only")).status, 200) << first.Log();
    EXPECT_EQ(database.Value("SELECT count(*) FROM reports"), "1");
}

TEST(Startup, ADatabaseThatIsStartingIsWaitedForAndAWrongPasswordFoundThenEndsTheServer)
{
    PostgresCluster cluster;
    const std::string name = cluster.NewDatabase();
    // The database and the role are made before the restart as a standby, because a standby takes
    // no writes.
    PostgresCluster::Query(cluster.Url(name), "CREATE ROLE waiting_studio LOGIN PASSWORD 'Okapi-88'");
    // Until promoted, a standby tells every client what a starting server tells (57P03).
    cluster.StartAsStandby();
    TestServer waiting(cluster.Url(name));
    // The wrong password cannot come to light yet, as the database turns clients away before it
    // looks at one.
    TestServer mistaken(cluster.Url(name, "waiting_studio:Wrong-Okapi"));
    EXPECT_EQ(PlugInPost(waiting.Port(), "collect", GermanBody("too early")).status, 503);
    const std::string early = waiting.Log();
    const auto stored = early.find("storing reports in");
    const auto retrying = early.find("57P03");
    ASSERT_NE(retrying, std::string::npos) << early;
    // When the first phrase is missing, stored is npos, the largest value, and the check fails; a
    // log without an "error " line passes it.
    EXPECT_LT(stored, early.find("error ")) << "where reports go is said first: " << early;
    EXPECT_NE(early.find("; retrying", retrying), std::string::npos) << early;
    EXPECT_TRUE(mistaken.Process().Running()) << mistaken.Log();

    cluster.Promote();
    EXPECT_EQ(HealthOnceBack(waiting.Port()), 200) << waiting.Log();
    // The process that answered 503 before now stores, without having been started again.
    EXPECT_EQ(PlugInPost(waiting.Port(), "collect", GermanBody("in time")).status, 200);
    EXPECT_EQ(mistaken.Process().Wait(60s), 1) << mistaken.Log();
    const std::string log = mistaken.Log();
    EXPECT_NE(log.find("28P01"), std::string::npos) << log;
    EXPECT_NE(log.find("Waiting will not mend this"), std::string::npos) << log;
    // This piece is in the role's real password and in the wrong one, so neither may show.
    EXPECT_EQ(log.find("Okapi"), std::string::npos) << log;
}

}  // namespace
