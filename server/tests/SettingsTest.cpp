// Settings from flags and the environment.
#include "storage/DatabaseLocation.h"
#include "Settings.h"
#include "dashboard/Filter.h"

#include <gtest/gtest.h>

#include <map>

namespace {

Invocation Parse(const std::vector<std::string>& args, const std::map<std::string, std::string>& environment = {})
{
    return ParseInvocation(args, [&](const std::string& name) -> std::optional<std::string> {
        const auto found = environment.find(name);
        if (found == environment.end()) return std::nullopt;
        return found->second;
    });
}

TEST(Settings, DefaultsEnvironmentAndFlagsWhereFlagsWin)
{
    const Settings defaults = Parse({}).settings;
    EXPECT_EQ(defaults.listenHost, "0.0.0.0");
    EXPECT_EQ(defaults.listenPort, 8080);
    EXPECT_EQ(defaults.ingestPath, "/collect");
    EXPECT_EQ(defaults.maxBody, 65536u);
    EXPECT_TRUE(defaults.store);

    const Settings s = Parse({"--listen", "127.0.0.1:9000", "--request-timeout=0.5", "--no-store"},
                             {{"TALLYSERVER_LISTEN", "[::1]:7000"},
                              {"TALLYSERVER_DATABASE", "postgresql://u:p@h/db"},
                              {"TALLYSERVER_MAX_CONNECTIONS", "10"}})
                           .settings;
    EXPECT_EQ(s.listenHost, "127.0.0.1");
    EXPECT_EQ(s.listenPort, 9000);
    EXPECT_EQ(s.database, "postgresql://u:p@h/db");
    EXPECT_EQ(s.maxConnections, 10u);
    EXPECT_EQ(s.requestTimeout, std::chrono::milliseconds(500));
    EXPECT_FALSE(s.store);
    const Settings v6 = Parse({}, {{"TALLYSERVER_LISTEN", "[::1]:7000"}}).settings;
    EXPECT_EQ(v6.listenHost, "::1");
    EXPECT_EQ(v6.listenPort, 7000);
    EXPECT_TRUE(Parse({"--help"}).help);
    EXPECT_TRUE(Parse({"--version"}).version);
    EXPECT_FALSE(Parse({}).version);
}

TEST(Settings, MistakesAreNamed)
{
    const struct {
        std::vector<std::string> args;
        std::map<std::string, std::string> environment;
        std::string named;
    } cases[] = {
        {{"--bogus"}, {}, "--bogus"},
        {{"--listen"}, {}, "--listen"},
        {{"--listen", "8080"}, {}, "--listen"},
        {{"--listen", "h:70000"}, {}, "--listen"},
        {{"--max-body", "0"}, {}, "--max-body"},
        {{"--max-body", "16777217"}, {}, "--max-body expects a whole number from 1 to 16777216"},
        {{"--request-timeout", "-1"}, {}, "--request-timeout"},
        {{"--path", "collect"}, {}, "--path"},
        {{"--no-store=yes"}, {}, "--no-store"},
        {{"stray"}, {}, "stray"},
        {{}, {{"TALLYSERVER_THREADS", "many"}}, "TALLYSERVER_THREADS"},
        // A listener binds an address; a name could stand for several.
        {{"--listen", "localhost:18087"}, {}, "--listen expects HOST:PORT with HOST an IP address"},
        {{"--dashboard", "stats.example.com:8081"}, {}, "--dashboard expects HOST:PORT with HOST an IP address"},
        // Game names become paths and query values: nothing that needs escaping anywhere.
        {{"--games", ""}, {}, "--games expects game names"},
        {{"--games", "alpha,"}, {}, "--games expects game names"},
        {{"--games", "../etc"}, {}, "--games expects game names"},
        {{"--games", "Alpha"}, {}, "--games expects game names"},
        {{"--games", "-alpha"}, {}, "--games expects game names"},
        {{"--games", "a b"}, {}, "--games expects game names"},
        {{"--games", "a%2F"}, {}, "--games expects game names"},
        {{"--games", std::string(65, 'a')}, {}, "--games expects game names"},
        {{"--games", "alpha,alpha"}, {}, "twice"},
        {{"--path", "/", "--games", "healthz"}, {}, "the path of /healthz"},
        {{}, {{"TALLYSERVER_GAMES", "x/y"}}, "TALLYSERVER_GAMES"},
        // The dashboard's proxy is an address, a password's cost one of three.
        {{"--dashboard-proxy", "proxy.internal"}, {}, "--dashboard-proxy expects an IP address"},
        {{"--password-cost", "cheap"}, {}, "--password-cost expects interactive, moderate or minimum"},
        // People: a verb, a name, a role where one is given; never a password.
        {{"user"}, {}, "user expects add, list"},
        {{"user", "invite", "ann"}, {}, "user expects add, list"},
        {{"user", "add"}, {}, "user add expects a NAME"},
        {{"user", "add", "ann"}, {}, "user add expects --role"},
        {{"user", "add", "ann", "--role", "owner"}, {}, "--role expects viewer, analyst or admin"},
        {{"user", "add", "a b", "--role", "viewer"}, {}, "a name is 1 to 64"},
        {{"user", "add", "ann", "--role", "viewer", "--password", "x"}, {}, "--password"},
        {{"user", "remove", "ann", "--role", "viewer"}, {}, "user remove takes no --role"},
    };
    for (const auto& c : cases) {
        try {
            Parse(c.args, c.environment);
            ADD_FAILURE() << "accepted: " << c.named;
        } catch (const SettingsError& error) {
            EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos) << error.what();
        }
    }
}

TEST(Settings, UserCommandsNameAPersonInLowerCase)
{
    const Invocation add = Parse({"user", "add", "Ann.Lee@Studio.example", "--role=analyst", "--database", "x.db"});
    ASSERT_TRUE(add.user);
    EXPECT_EQ(add.user->verb, UserCommand::Verb::Add);
    EXPECT_EQ(add.user->name, "ann.lee@studio.example");
    EXPECT_EQ(add.user->role, Role::Analyst);
    EXPECT_EQ(add.settings.database, "x.db");
    EXPECT_EQ(Parse({"user", "list"}).user->verb, UserCommand::Verb::List);
    // A PostgreSQL database needs no machine key for its people.
    EXPECT_NO_THROW(Parse({"user", "password", "ann", "--database", "postgresql://tally@db/reports"}));
    const Settings behindProxy = Parse({"--dashboard-proxy", "::ffff:10.0.0.2", "--password-cost", "minimum"}).settings;
    EXPECT_EQ(behindProxy.dashboardProxy, "::ffff:10.0.0.2");
    EXPECT_EQ(behindProxy.passwordCost, PasswordCost::Minimum);
    EXPECT_EQ(Parse({}).settings.passwordCost, PasswordCost::Interactive);
}

TEST(Settings, GamesNameTheirOwnReportPaths)
{
    EXPECT_TRUE(Parse({}).settings.games.empty());
    const Settings s = Parse({"--games", "velmora,velmora-2,a_1," + std::string(64, 'z')}).settings;
    EXPECT_EQ(s.games, (std::vector<std::string>{"velmora", "velmora-2", "a_1", std::string(64, 'z')}));
    EXPECT_EQ(Parse({}, {{"TALLYSERVER_GAMES", "one"}}).settings.games, std::vector<std::string>{"one"});
}

TEST(Settings, TheDashboardListensOnLoopbackByDefaultAndAnywhereOnRequest)
{
    const Settings defaults = Parse({}).settings;
    EXPECT_TRUE(defaults.dashboard);
    EXPECT_EQ(defaults.dashboardHost, "127.0.0.1");
    EXPECT_EQ(defaults.dashboardPort, 8081);
    EXPECT_TRUE(defaults.dashboardToken.empty());

    for (const std::string loopback : {"127.0.0.1:9001", "127.0.0.2:9001", "[::1]:9001"}) {
        EXPECT_NO_THROW(Parse({"--dashboard", loopback})) << loopback;
    }
    // Beyond loopback it is never open (dashboard/Gate.h): people sign in, or the token is asked.
    for (const std::string open : {"0.0.0.0:8081", ":8081", "[::]:8081", "192.0.2.7:8081", "[::ffff:127.0.0.1]:1"}) {
        EXPECT_NO_THROW(Parse({"--dashboard", open})) << open;
        const Settings withToken =
            Parse({"--dashboard", open}, {{"TALLYSERVER_DASHBOARD_TOKEN", "0123456789abcdef"}}).settings;
        EXPECT_EQ(withToken.dashboardToken, "0123456789abcdef");
        const Settings withFile = Parse({"--dashboard", open, "--dashboard-token-file", "/etc/tally/token"}).settings;
        EXPECT_EQ(withFile.dashboardTokenFile, "/etc/tally/token");
    }
    EXPECT_NO_THROW(Parse({"--dashboard", "0.0.0.0:8081", "--no-dashboard"}));
    // The token itself has no flag: it would show in the process list.
    EXPECT_THROW(Parse({"--dashboard-token", "0123456789abcdef"}), SettingsError);
    EXPECT_THROW(Parse({"--dashboard-token-file", "f"}, {{"TALLYSERVER_DASHBOARD_TOKEN", "0123456789abcdef"}}),
                 SettingsError);
    EXPECT_NE(HelpText().find("TALLYSERVER_DASHBOARD_TOKEN"), std::string::npos);
}

TEST(Settings, PasswordsLeaveDatabaseUrlsBeforeTheyAreLogged)
{
    const struct {
        std::string url;
        std::string shown;
    } cases[] = {
        {"postgresql://tally:s3cret@db.example:5432/reports", "postgresql://tally:***@db.example:5432/reports"},
        {"postgresql://tally:p@ss@db/reports", "postgresql://tally:***@db/reports"},
        // Whatever the password holds, all of it goes, up to the last '@'.
        {"postgresql://tally:s3cr@t/x@127.0.0.1:15432/reports", "postgresql://tally:***@127.0.0.1:15432/reports"},
        {"postgresql://tally:a?b#c:d&e@db/reports", "postgresql://tally:***@db/reports"},
        {"postgresql://tally:s3cr%40t%2Fx@db/reports", "postgresql://tally:***@db/reports"},
        {"postgres://tally@db/reports", "postgres://tally@db/reports"},
        {"postgresql://tally@db:5432/reports", "postgresql://tally@db:5432/reports"},
        {"postgresql://db/reports?user=t&password=s3cret&sslmode=require",
         "postgresql://db/reports?user=t&password=***&sslmode=require"},
        {"postgresql:///reports?password=s3cret", "postgresql:///reports?password=***"},
        {"postgresql://tally:one@db/reports?password=two", "postgresql://tally:***@db/reports?password=***"},
    };
    for (const auto& c : cases) EXPECT_EQ(RedactedUrl(c.url), c.shown);
    EXPECT_TRUE(IsPostgresUrl("postgresql://h/d"));
    EXPECT_TRUE(IsPostgresUrl("postgres://h/d"));
    EXPECT_FALSE(IsPostgresUrl("reports.sqlite3"));

    // libpq quotes what it cannot parse: the password as written, or decoded.
    EXPECT_EQ(WithoutPasswords("invalid percent-encoded token: \"a%zzb\"", "postgresql://t:a%zzb@db/r"),
              "invalid percent-encoded token: \"***\"");
    EXPECT_EQ(WithoutPasswords("bad \"s3cr@t\" and \"%zz\"", "postgresql://t:s3cr%40t@db/r?password=%zz"),
              "bad \"***\" and \"***\"");
}

TEST(Settings, DatabaseUrlsThatLibpqWouldReadOtherwiseAreRefused)
{
    const struct {
        std::string url;
        bool refused;
    } cases[] = {
        {"postgresql://tally:s3cret@db.example:5432/reports?sslmode=require", false},
        {"postgresql://tally:s3cr%40t%2Fx%25@db/reports", false},
        {"postgresql://tally:a?b#c:d@db/reports", false},
        {"postgresql://tally@/reports?host=/var/run/postgresql", false},
        {"postgresql:///reports", false},
        // libpq would end the password at the first '@' or '/' and look up the rest as a host.
        {"postgresql://tally:s3cr@t/x@127.0.0.1:15432/reports", true},
        {"postgresql://tally:a/b@db/reports", true},
        {"postgres://tally:p@ss@db/reports", true},
        {"postgresql://tally:pw@db/reports?sslrootcert=/etc/a@b.pem", true},
        // libpq would quote the password in its complaint.
        {"postgresql://tally:100%@db/reports", true},
        {"postgresql://tally:a%zzb@db/reports", true},
        {"postgresql://tally:a%00b@db/reports", true},
    };
    for (const auto& c : cases) {
        try {
            const Settings s = Parse({"--database", c.url, "--secret-file", "k"}).settings;
            EXPECT_FALSE(c.refused) << c.url;
            EXPECT_EQ(s.database, c.url);
        } catch (const SettingsError& error) {
            const std::string message = error.what();
            EXPECT_TRUE(c.refused) << c.url << ": " << message;
            EXPECT_TRUE(message.starts_with("--database holds a URL")) << message;
            EXPECT_NE(message.find("%"), std::string::npos) << "names the encoding: " << message;
            EXPECT_EQ(message.find(c.url.substr(c.url.find(':', 11) + 1, 3)), std::string::npos)
                << "shows no part of the password: " << message;
        }
    }
    EXPECT_THROW(Parse({}, {{"TALLYSERVER_DATABASE", "postgresql://tally:a/b@db/reports"}}), SettingsError);
    // The dashboard's URL alike.
    EXPECT_THROW(Parse({"--no-ingest"}, {{"TALLYSERVER_DASHBOARD_DATABASE", "postgresql://reader:a/b@db/reports"}}),
                 SettingsError);
    EXPECT_EQ(Parse({"--no-ingest", "--dashboard-database", "postgresql://reader:a%2Fb@db/reports"})
                  .settings.dashboardDatabase,
              "postgresql://reader:a%2Fb@db/reports");
}

TEST(Settings, TheMachineKeyFileAndTheMachineCommands)
{
    EXPECT_EQ(SecretFileOf(Parse({"--database", "/var/lib/t/r.sqlite3"}).settings), "/var/lib/t/r.sqlite3.key");
    EXPECT_EQ(SecretFileOf(Parse({"--secret-file", "/k"}).settings), "/k");
    EXPECT_EQ(Parse({}).settings.keepDays, 395);
    // PostgreSQL has no file to put it beside: a storing server or a command needs it named.
    const std::string url = "postgresql://tally@db/reports";
    EXPECT_THROW(Parse({"--database", url}), SettingsError);
    EXPECT_THROW(Parse({"machine", "export", "--md5", std::string(32, 'a'), "--database", url}), SettingsError);
    EXPECT_NO_THROW(Parse({"--database", url, "--no-ingest"}));
    EXPECT_EQ(SecretFileOf(Parse({"--database", url}, {{"TALLYSERVER_SECRET_FILE", "/k"}}).settings), "/k");

    const Invocation forget = Parse({"machine", "forget", "--message=privacy request 7K3F-Q9", "--database", "x"});
    ASSERT_TRUE(forget.machine);
    EXPECT_TRUE(forget.machine->forget);
    EXPECT_EQ(forget.machine->message, "privacy request 7K3F-Q9");
    EXPECT_EQ(forget.settings.database, "x");
    const Invocation exported = Parse({"machine", "export", "--md5", "3C8E6CD3C9AD5E6F1D0C6A5C3F6B6B47"});
    ASSERT_TRUE(exported.machine);
    EXPECT_FALSE(exported.machine->forget);
    EXPECT_EQ(exported.machine->md5, "3C8E6CD3C9AD5E6F1D0C6A5C3F6B6B47");
    // expire needs no key: it only deletes.
    const Invocation expire = Parse({"expire", "--today=2024-03-10", "--keep-days", "30", "--database", url});
    ASSERT_TRUE(expire.expire);
    EXPECT_EQ(expire.expire->today, ParseDay("2024-03-10"));
    EXPECT_EQ(expire.settings.keepDays, 30);
    for (const std::vector<std::string>& wrong : std::vector<std::vector<std::string>>{
             {"machine"},
             {"machine", "erase", "--md5", std::string(32, 'a')},
             {"machine", "export"},
             {"machine", "export", "--md5", "abc"},
             {"machine", "export", "--md5", std::string(32, 'a'), "--message", "m"},
             {"machine", "forget", "--message"},
             {"--keep-days", "0"},
             {"expire", "--today", "2999-01-01"},
             {"expire", "--today", "yesterday"},
         }) {
        EXPECT_THROW(Parse(wrong), SettingsError) << wrong.back();
    }
}

}  // namespace
