// What the plug-in sends, and ordinary HTTP/1.1 clients: answered, stored durably,
// with typed columns beside the body. Every test runs on SQLite and on PostgreSQL.
#include "Clock.h"
#include "Fixtures.h"
#include "dashboard/Filter.h"
#include "privacy/KeyedBody.h"
#include "storage/Migrations.h"

#include <libpq-fe.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

using ReportIntake = OnEachDatabase;

TEST_P(ReportIntake, ThePlugInsRequestIsAnsweredAndStoredWithTypedColumns)
{
    TestServer server(database.Location());
    // The plug-in writes the host text as the URL has it: with or without a port.
    const std::string hosts[] = {"127.0.0.1", "127.0.0.1:" + std::to_string(server.Port())};
    const std::int64_t before = NowMillis();
    for (const std::string& host : hosts) {
        const std::string body = GermanBody("host " + host
                                            + ", Br\xfc"
                                              "cke \\\"quoted\\\"");
        TestConnection connection(server.Port());
        // Piece by piece, as the plug-in sends it; its path has no leading slash.
        for (const std::string& piece : PlugInPieces(host, "collect", body)) ASSERT_TRUE(connection.Send(piece));
        const auto answer = connection.ReadAnswer();
        ASSERT_TRUE(answer) << server.Log();
        EXPECT_EQ(answer->status, 200);
        EXPECT_TRUE(answer->head.starts_with("HTTP/1.0 200")) << answer->head;
        // HTTP/1.0 without keep-alive: the server ends the connection.
        EXPECT_EQ(connection.WaitForEnd(10s), TestConnection::End::Closed);
    }
    const std::int64_t after = NowMillis();

    const auto rows = database.Query(
        "SELECT received_at, machine_hash, chapter, language, game_version, message, device, windowed, os_name, "
        "os_edition, os_build, os_bits, os_description, processor, memory_bytes, screen_width, screen_height, "
        "locale, code_page, code_page_unknown, raw_body FROM reports ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    const Row& row = rows[0];
    // The hash is kept keyed, in its column and in the body, where nothing else changes.
    const MachineKey key(KeyFileOf(database.Location()));
    const std::string keyed = key.KeyedId("3c8e6cd3c9ad5e6f1d0c6a5c3f6b6b47");
    const std::int64_t received = std::stoll(row[0].value());
    EXPECT_GE(received, before);
    EXPECT_LE(received, after);
    const Row expected = {row[0],
                          keyed,
                          "3",
                          "es",
                          "1.0",
                          "host 127.0.0.1, Br\xC3\xBC"
                          "cke \"quoted\"",
                          "windows",
                          "1",
                          "Windows 7",
                          "Ultimate Edition",
                          "7601",
                          "64",
                          "Microsoft Windows 7 Ultimate Edition (build 7.601), 64-bit",
                          "Intel(R) Core(TM) i5-2400 CPU @ 3.10GHz",
                          "8589934592",
                          "1920",
                          "1080",
                          "German_Germany.1252",
                          "1252",
                          "0",
                          WithKeyedHash(GermanBody("host 127.0.0.1, Br\xfc"
                                                   "cke \\\"quoted\\\""),
                                        keyed)};
    EXPECT_EQ(row, expected);
    // The body is kept byte for byte, code-page bytes and escapes included.
    EXPECT_EQ(rows[1][20],
              WithKeyedHash(GermanBody("host " + hosts[1]
                                       + ", Br\xfc"
                                         "cke \\\"quoted\\\""),
                            keyed));
}

TEST_P(ReportIntake, TheAnswerIsNotLostToAResetWhenBytesFollowTheBody)
{
    // The plug-in's CR LF after the body may arrive after the server has answered. A
    // server that closes with those bytes unread sends a reset, which can destroy its
    // answer at the client; this one reads them before it closes.
    TestServer server(database.Location());
    const std::string body = GermanBody("late bytes");
    auto pieces = PlugInPieces("127.0.0.1", "/collect", body);
    const std::string trailer = pieces.back();
    pieces.pop_back();
    TestConnection connection(server.Port());
    for (const std::string& piece : pieces) connection.Send(piece);
    const auto answer = connection.ReadAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    connection.Send(trailer);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(connection.PendingError(), 0) << "the server reset the connection";
    EXPECT_EQ(connection.WaitForEnd(10s), TestConnection::End::Closed);
    EXPECT_EQ(Count("reports"), "1");
}

TEST_P(ReportIntake, KeepAliveClientsSendSeveralRequestsOnOneConnection)
{
    TestServer server(database.Location());
    TestConnection connection(server.Port());
    for (int i = 0; i < 3; ++i) {
        const std::string body = GermanBody("keep-alive " + std::to_string(i));
        // A CR LF after the body, as the plug-in writes it, doesn't upset the next request.
        ASSERT_TRUE(connection.Send("POST /collect HTTP/1.1\r\nHost: h\r\nContent-Length: "
                                    + std::to_string(body.size()) + "\r\n\r\n" + body + "\r\n"));
        const auto answer = connection.ReadAnswer();
        ASSERT_TRUE(answer) << server.Log();
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->head.find("Connection: close"), std::string::npos);
    }
    ASSERT_TRUE(connection.Send("GET /healthz HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    const auto health = connection.ReadAnswer();
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(connection.WaitForEnd(10s), TestConnection::End::Closed);
    EXPECT_EQ(database.Value("SELECT count(DISTINCT message) FROM reports"), "3");
}

TEST_P(ReportIntake, ConcurrentReportsShareTransactions)
{
    TestServer server(database.Location());
    constexpr int kClients = 24;
    std::vector<int> statuses(kClients);
    std::vector<std::jthread> clients;
    {
        // Writes wait while the lock is held, so the reports gather at the writer.
        const auto lock = database.LockWrites();
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back([&, i] {
                statuses[i] = PlugInPost(server.Port(), "collect", GermanBody("client " + std::to_string(i))).status;
            });
        }
        long long pending = 0;
        for (int tries = 0; tries < 600 && pending < kClients; ++tries) {
            std::this_thread::sleep_for(10ms);
            pending = MetricValue(Request(server.Port(), "GET", "/metrics").body, "tallyserver_reports_pending");
        }
        EXPECT_EQ(pending, kClients);
    }
    clients.clear();  // they finish once the lock is gone
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(statuses[i], 200) << i;
    EXPECT_EQ(Count("reports"), std::to_string(kClients));
    const std::string metrics = Request(server.Port(), "GET", "/metrics").body;
    EXPECT_EQ(MetricValue(metrics, "tallyserver_reports_stored_total"), kClients);
    EXPECT_EQ(MetricValue(metrics, "tallyserver_reports_pending"), 0);
    // The batch of each writer that met the lock (one writer on SQLite, four on
    // PostgreSQL), and one for all that gathered behind them.
    const long long commits = MetricValue(metrics, "tallyserver_commits_total");
    EXPECT_GE(commits, 1);
    EXPECT_LE(commits, database.Kind() == DatabaseKind::Sqlite ? 2 : 5);
}

TEST_P(ReportIntake, ADatabaseThatIsDownGets503AndTheServerRecovers)
{
    TestServer server(database.Location());
    EXPECT_EQ(PlugInPost(server.Port(), "collect", GermanBody("before")).status, 200);
    {
        const auto outage = database.TakeDown();
        const HttpAnswer refused = PlugInPost(server.Port(), "collect", GermanBody("during"));
        EXPECT_EQ(refused.status, 503);
        // The plug-in takes "200" anywhere in the head for success.
        EXPECT_EQ(refused.head.find("200"), std::string::npos) << refused.head;
        EXPECT_EQ(Request(server.Port(), "GET", "/healthz").status, 503);
    }
    // Back: health returns without a report, and reports are stored again.
    EXPECT_EQ(HealthOnceBack(server.Port()), 200) << server.Log();
    EXPECT_EQ(PlugInPost(server.Port(), "collect", GermanBody("after")).status, 200);
    const auto rows = database.Query("SELECT message FROM reports ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], "before");
    EXPECT_EQ(rows[1][0], "after");
    EXPECT_NE(server.Log().find("could not store 1 report: "), std::string::npos) << server.Log();
}

TEST_P(ReportIntake, AStalledDatabaseGets503WithinTheStoreTimeoutAndHealthSaysSo)
{
    TestServer server(database.Location(), {"--store-timeout", "1"});
    EXPECT_EQ(PlugInPost(server.Port(), "collect", GermanBody("before")).status, 200);
    {
        // PostgreSQL's processes stopped: each statement waits for ever. Every client has its
        // answer while the stall lasts.
        const auto stall = database.Stall();
        std::vector<int> statuses(8);
        {
            std::vector<std::jthread> clients;
            for (std::size_t i = 0; i < statuses.size(); ++i) {
                clients.emplace_back(
                    [&, i] { statuses[i] = PlugInPost(server.Port(), "collect", GermanBody("during")).status; });
            }
        }
        for (const int status : statuses) EXPECT_EQ(status, 503);
        int health = 200;
        for (int tries = 0; tries < 300 && health == 200; ++tries) {
            health = Request(server.Port(), "GET", "/healthz").status;
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(health, 503);
    }
    EXPECT_EQ(HealthOnceBack(server.Port()), 200) << server.Log();
    EXPECT_EQ(PlugInPost(server.Port(), "collect", GermanBody("after")).status, 200);
    EXPECT_EQ(database.Value("SELECT count(*) FROM reports WHERE message <> 'during'"), "2");
    EXPECT_NE(server.Log().find("answered 503"), std::string::npos) << server.Log();
}

TEST_P(ReportIntake, MigrationsRunOnceAndARestartKeepsTheData)
{
    {
        TestServer first(database.Location());
        EXPECT_EQ(PlugInPost(first.Port(), "collect", GermanBody("first run")).status, 200);
        EXPECT_EQ(first.Stop(SIGTERM), 0);
    }
    TestServer second(database.Location());
    EXPECT_EQ(PlugInPost(second.Port(), "collect", GermanBody("second run")).status, 200);
    EXPECT_EQ(Count("reports"), "2");
    EXPECT_EQ(database.Value("SELECT count(*) FROM schema_migrations"), std::to_string(Migrations().size()));
    EXPECT_EQ(database.Value("SELECT max(version) FROM schema_migrations"),
              std::to_string(Migrations().back().version));
}

TEST_P(ReportIntake, ASchemaNewerThanTheServerStopsItAtStart)
{
    {
        TestServer server(database.Location());
    }
    database.Execute("INSERT INTO schema_migrations (version, description, applied_at) VALUES (99, 'future', 0)");
    try {
        TestServer server(database.Location());
        ADD_FAILURE() << "the server started on a newer schema";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("schema version 99"), std::string::npos) << error.what();
    }
}

TEST_P(ReportIntake, ADatabaseOfTheEarlierLayoutIsConvertedAndFoldedAnew)
{
    // A database as a server before games and partitions left it: the first two steps, two
    // days of reports and its own roll-ups, which the new ones replace.
    const bool sqlite = database.Kind() == DatabaseKind::Sqlite;
    std::string sql = "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, description TEXT NOT NULL, "
                      "applied_at BIGINT NOT NULL);";
    for (const Migration& step : Migrations()) {
        if (step.version > 2) break;
        sql += std::string(sqlite ? step.sqlite : step.postgres) + ";\nINSERT INTO schema_migrations VALUES ("
            + std::to_string(step.version) + ", 'earlier', 0);";
    }
    const std::string body = sqlite ? "X'7B7D'" : "'\\x7b7d'::bytea";
    const std::string day = std::to_string(*ParseDay("2024-03-10") * kDayMsInTests);
    for (const auto& [at, hash] : {std::pair{"0", "m1"}, {"3600000", "m2"}, {"86400000", "m1"}}) {
        sql += "INSERT INTO reports (received_at, machine_hash, code_page_unknown, raw_body) VALUES (" + day + " + "
            + at + ", '" + hash + "', " + (sqlite ? "0" : "FALSE") + ", " + body + ");";
    }
    database.Execute(sql + "UPDATE dashboard_state SET folded_id = 3;");

    TestServer server(database.Location());
    EXPECT_EQ(PlugInPost(server.Port(), "collect", GermanBody("after")).status, 200);
    // The reports keep their ids; the next one follows them.
    EXPECT_EQ(database.Query("SELECT id FROM reports ORDER BY id"), (std::vector<Row>{{"1"}, {"2"}, {"3"}, {"4"}}));
    EXPECT_EQ(database.Value("SELECT count(*) FROM reports WHERE game = ''"), "4");
    if (!sqlite) {
        // A partition per day: the two old days, and today and the days ahead.
        EXPECT_GE(std::stoi(*database.Value("SELECT count(*) FROM pg_inherits WHERE inhparent = 'reports'::regclass")),
                  2 + 8);
    }
    AwaitRollups(server.DashboardPort());
    EXPECT_EQ(database.Value("SELECT sum(reports) FROM day_figures WHERE version_id = 0"), "4");
    EXPECT_EQ(database.Value("SELECT count(*) FROM machines"), "3");
}

ON_EACH_DATABASE(ReportIntake);

TEST(PostgresIntake, SeveralServersStartingTogetherMigrateOnce)
{
    const TestDatabase database(DatabaseKind::Postgres);
    std::vector<std::unique_ptr<TestServer>> servers(4);
    {
        std::vector<std::jthread> starting;
        for (auto& server : servers) {
            starting.emplace_back([&] {
                try {
                    server = std::make_unique<TestServer>(database.Location());
                } catch (const std::exception& error) {
                    ADD_FAILURE() << error.what();
                }
            });
        }
    }
    for (auto& server : servers) {
        ASSERT_TRUE(server);
        EXPECT_EQ(PlugInPost(server->Port(), "collect", GermanBody("one of four")).status, 200) << server->Log();
    }
    EXPECT_EQ(database.Value("SELECT count(*) FROM schema_migrations"), std::to_string(Migrations().size()));
    EXPECT_EQ(database.Value("SELECT count(*) FROM reports"), "4");
}

TEST(PostgresIntake, AServerStartedBeforeItsDatabaseWaitsForIt)
{
    const TestDatabase database(DatabaseKind::Postgres);
    std::unique_ptr<TestServer> server;
    {
        const auto outage = database.TakeDown();
        server = std::make_unique<TestServer>(database.Location());
        EXPECT_EQ(PlugInPost(server->Port(), "collect", GermanBody("too early")).status, 503);
        EXPECT_EQ(Request(server->Port(), "GET", "/healthz").status, 503);
    }
    EXPECT_EQ(HealthOnceBack(server->Port()), 200) << server->Log();
    EXPECT_EQ(PlugInPost(server->Port(), "collect", GermanBody("in time")).status, 200);
    EXPECT_EQ(database.Value("SELECT message FROM reports"), "in time");
}

TEST(PostgresIntake, ALockWaitThatTimesOutLeavesEveryWriterWorking)
{
    const TestDatabase database(DatabaseKind::Postgres);
    // Lock waits of this database's sessions end after 300 ms.
    TestServer server(database.Location() + "?options=-c%20lock_timeout%3D300");
    EXPECT_EQ(PlugInPost(server.Port(), "collect", GermanBody("before")).status, 200) << server.Log();
    {
        // Another session holds the ingest fence: every writer's wait for it times out.
        const std::unique_ptr<PGconn, void (*)(PGconn*)> holder(PQconnectdb(database.Location().c_str()), PQfinish);
        PQclear(PQexec(holder.get(), "SELECT pg_advisory_lock(7311482392)"));
        std::vector<std::jthread> clients;
        for (int i = 0; i < 8; ++i) {
            clients.emplace_back([&] {
                for (int n = 0; n < 4; ++n) PlugInPost(server.Port(), "collect", GermanBody("while held"));
            });
        }
    }
    for (int i = 0; i < 24; ++i) {
        EXPECT_EQ(PlugInPost(server.Port(), "collect", GermanBody("after")).status, 200) << i << server.Log();
    }
    EXPECT_EQ(database.Value("SELECT count(*) FROM reports WHERE message = 'after'"), "24");
}

TEST(PostgresIntake, ThePasswordOfTheUrlIsNeverLogged)
{
    const TestDatabase database(DatabaseKind::Postgres);
    // A password with '@' and '/', percent-encoded in the URL as the guide shows.
    database.Execute("CREATE ROLE masked LOGIN PASSWORD 'Ses@me/42'; GRANT CREATE ON SCHEMA public TO masked");
    TestServer server(database.LocationAs("masked:Ses%40me%2F42"));
    EXPECT_EQ(PlugInPost(server.Port(), "collect", GermanBody("signed in")).status, 200) << server.Log();
    {
        const auto outage = database.TakeDown();
        EXPECT_EQ(PlugInPost(server.Port(), "collect", GermanBody("while down")).status, 503);
    }
    const std::string log = server.Log();
    EXPECT_NE(log.find("masked:***@127.0.0.1"), std::string::npos) << log;
    EXPECT_NE(log.find("could not store"), std::string::npos) << log;
    EXPECT_EQ(log.find("Ses"), std::string::npos) << log;
    EXPECT_EQ(log.find("me%2F42"), std::string::npos) << log;
}

}  // namespace
