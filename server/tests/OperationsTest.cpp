// Running the server: routes, time limits, the connection bound, stopping, its pages
// and flags. None of this depends on the database, so SQLite serves.
#include "Clock.h"
#include "Fixtures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Starts the real server as a process, talks HTTP to it over loopback, and judges it by its
// answers, the way it ends connections, its exit code, its log and the rows in the database. The
// fixture gives each test a database of its own, so a row count holds just what that test's
// requests stored. Trickle plays a client that sends too slowly, and Refused asks whether a port
// still takes connections. Much here rests on timing: short sleeps let a connection or a request
// reach the server before the next step, and bounded loops wait for effects that show a moment
// later.
class Operations : public testing::Test {
protected:
    TestDatabase database{DatabaseKind::Sqlite};
};

// A known path with the wrong method is 405 and names the allowed ones, an unknown path is 404,
// and a query string plays no part in finding the route. --path replaces the report path, so
// /collect, which other tests post to, is unknown here.
TEST_F(Operations, RoutesAndMethods)
{
    TestServer server(database.Location(), {"--path", "/stats/report"});
    const struct {
        std::string method;
        std::string path;
        int status;
        std::string allow;
    } cases[] = {
        {"POST", "/stats/report", 200, ""},
        {"POST", "/stats/report?from=game", 200, ""},
        {"GET", "/stats/report", 405, "Allow: POST"},
        {"PUT", "/stats/report", 405, "Allow: POST"},
        {"POST", "/collect", 404, ""},
        {"GET", "/", 404, ""},
        {"GET", "/healthz", 200, ""},
        {"HEAD", "/healthz", 200, ""},
        {"POST", "/healthz", 405, "Allow: GET, HEAD"},
        {"GET", "/metrics", 200, ""},
        {"DELETE", "/metrics", 405, "Allow: GET, HEAD"},
    };
    for (const auto& c : cases) {
        // Each POST carries a good report, also those to be refused, so one stored by mistake
        // would show in the count at the end.
        const std::string body = c.method == "POST" ? GermanBody("routes") : "";
        const HttpAnswer answer = Request(server.Port(), c.method, c.path, body);
        EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
        if (!c.allow.empty()) {
            // The line end pins the whole value: "Allow: POST" must not be found in a longer list
            // such as "Allow: POST, PUT".
            EXPECT_NE(answer.head.find(c.allow + "\r\n"), std::string::npos) << answer.head;
        }
        if (c.method == "HEAD") {
            EXPECT_EQ(answer.body, "");
        }
    }
    // Of the four POSTs only the two to the report path are stored.
    EXPECT_EQ(database.Value("SELECT count(*) FROM reports"), "2");
}

// With Expect: 100-continue the client holds the body back until it is told to go on. The first
// connection gets an interim 100, sends the body and then gets the final 200; the second announces
// 1000000 bytes and gets a final 413 in place of the 100.
TEST_F(Operations, ClientsThatAskBeforeSendingTheBody)
{
    TestServer server(database.Location());
    const std::string body = GermanBody("asked first");
    TestConnection asking(server.Port());
    asking.Send("POST /collect HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: "
                + std::to_string(body.size()) + "\r\n\r\n");
    const auto proceed = asking.ReadAnswer();
    ASSERT_TRUE(proceed);
    EXPECT_EQ(proceed->status, 100);
    asking.Send(body);
    const auto stored = asking.ReadAnswer();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, 200);
    // Too large: refused before the body is sent at all.
    TestConnection tooLarge(server.Port());
    tooLarge.Send("POST /collect HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 1000000\r\n\r\n");
    const auto refused = tooLarge.ReadAnswer();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413);
    EXPECT_EQ(database.Value("SELECT count(*) FROM reports"), "1");
}

// Sends request a byte at a time, a byte every 200 ms, until the server ends the
// connection; how many bytes got out.
std::size_t Trickle(unsigned short port, const std::string& request)
{
    TestConnection connection(port);
    std::size_t sent = 0;
    for (; sent < request.size(); ++sent) {
        // The wait is both the pause between two bytes and the look at the connection: Open means
        // that 200 ms passed without the server ending it.
        if (connection.WaitForEnd(200ms) != TestConnection::End::Open) break;
        if (!connection.Send(request.substr(sent, 1))) break;
    }
    // Equal to request.size() only if the whole request went out, so a smaller number shows a cut.
    return sent;
}

// Three clients overrun their time at once: one slow from the first byte of the head, one slow in
// the body after a complete head, and one that sends nothing. With limits of 2 s and a byte every
// 200 ms, roughly ten bytes get out before the cut.
TEST_F(Operations, SlowClientsAreCutOffAndOthersAreServedMeanwhile)
{
    TestServer server(database.Location(), {"--request-timeout", "2", "--keepalive-timeout", "2"});
    const std::string body = GermanBody("slow");
    const std::string request =
        "POST /collect HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // These three are each written by one client thread and read after the block, whose end joins
    // the threads, so they need no lock.
    std::size_t headSent = 0;
    std::size_t bodySent = 0;
    TestConnection::End silent = TestConnection::End::Open;
    {
        std::jthread slowHead([&] { headSent = Trickle(server.Port(), request); });
        std::jthread slowBody([&] {
            TestConnection connection(server.Port());
            const std::string head = request.substr(0, request.size() - body.size());
            connection.Send(head);
            // The head goes out in one piece and counts as sent, so bodySent reaches
            // request.size() only if the whole body got through.
            bodySent = head.size();
            for (std::size_t i = 0; i < body.size(); ++i) {
                if (connection.WaitForEnd(200ms) != TestConnection::End::Open || !connection.Send(body.substr(i, 1))) {
                    break;
                }
                ++bodySent;
            }
        });
        std::jthread silentClient([&] {
            TestConnection connection(server.Port());
            // Far longer than the 2 s limits, so Open here means the server left the silent client
            // alone.
            silent = connection.WaitForEnd(30s);
        });
        // Meanwhile an ordinary client is answered at once.
        EXPECT_EQ(PlugInPost(server.Port(), "collect", GermanBody("fast")).status, 200);
    }
    // A byte every 200 ms: the whole request (some 500 bytes) would take over a minute.
    EXPECT_LT(headSent, request.size() - body.size());
    EXPECT_LT(bodySent, request.size());
    EXPECT_NE(silent, TestConnection::End::Open);
    // The one row is the fast client's; the requests cut short leave none.
    EXPECT_EQ(database.Value("SELECT count(*) FROM reports"), "1");
    // A connection cut off by its time limit is closed at once, and counted a moment later.
    long long timedOut = 0;
    // Asks for up to about 5 s, the first time without a pause. The count must end at exactly 3,
    // one for each slow or silent client, so the ordinary requests must not add to it.
    for (int tries = 0; tries < 50 && timedOut < 3; ++tries) {
        if (tries > 0) std::this_thread::sleep_for(100ms);
        timedOut =
            MetricValue(Request(server.Port(), "GET", "/metrics").body, "tallyserver_connections_timed_out_total");
    }
    EXPECT_EQ(timedOut, 3);
}

// The first two connections fill the bound without sending a byte. The third still connects,
// because the system completes the handshake for a listening socket, but its request waits unread.
// The 60 s limits keep the server from freeing a place by timing out an idle connection during the
// test.
TEST_F(Operations, BeyondTheConnectionBoundClientsWaitTheirTurn)
{
    TestServer server(database.Location(),
                      {"--max-connections", "2", "--request-timeout", "60", "--keepalive-timeout", "60"});
    // Held by pointer so that it can be closed in the middle of the test.
    auto first = std::make_unique<TestConnection>(server.Port());
    TestConnection second(server.Port());
    // Lets the server accept both before the third client comes.
    std::this_thread::sleep_for(300ms);
    TestConnection third(server.Port());
    const std::string body = GermanBody("third");
    third.Send("POST /collect HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    // Not accepted while two connections are open ...
    EXPECT_FALSE(third.ReadAnswer(1s));
    EXPECT_EQ(database.Value("SELECT count(*) FROM reports"), "0");
    // ... and served as soon as one goes.
    first.reset();
    const auto answer = third.ReadAnswer(60s);
    ASSERT_TRUE(answer) << server.Log();
    EXPECT_EQ(answer->status, 200);
}

// True when a connect to the loopback port fails. One that succeeds is closed again without a
// request, so asking repeatedly leaves no connection open.
bool Refused(unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
    ::close(fd);
    return refused;
}

// Follows a stop from outside while one request is held half sent: the idle connection ends, the
// port stops taking connections, then the rest of the body arrives and is answered, and the
// process exits with 0. The 60 s request timeout keeps the half-sent request from being cut off
// while the test waits for the port to close.
TEST_F(Operations, SigtermAnswersTheRequestsInFlightAndExitsCleanly)
{
    TestServer server(database.Location(), {"--request-timeout", "60"});
    // An idle keep-alive connection, and a request half sent.
    TestConnection idle(server.Port());
    idle.Send("GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n");
    // With the answer read, the connection is idle between requests when the signal comes.
    ASSERT_TRUE(idle.ReadAnswer());
    const std::string body = GermanBody("in flight");
    TestConnection inFlight(server.Port());
    inFlight.Send("POST /collect HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"
                  + body.substr(0, 100));
    // Time for the server to take in the head and the first 100 bytes of the body, so that the
    // request is in flight at the signal.
    std::this_thread::sleep_for(200ms);

    server.Process().Signal(SIGTERM);
    // The idle connection is closed, and no new one is taken.
    EXPECT_EQ(idle.WaitForEnd(10s), TestConnection::End::Closed);
    bool refused = false;
    // The assignment in the condition ends the loop at the first refusal; 100 tries 50 ms apart
    // give the listener about 5 s to close.
    for (int tries = 0; tries < 100 && !(refused = Refused(server.Port())); ++tries) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(refused);
    // The request in flight is finished, stored and answered, and the connection closed.
    inFlight.Send(body.substr(100));
    const auto answer = inFlight.ReadAnswer();
    ASSERT_TRUE(answer) << server.Log();
    EXPECT_EQ(answer->status, 200);
    // The client did not ask for a close, and HTTP/1.1 keeps connections alive by default, so the
    // header comes from the stop.
    EXPECT_NE(answer->head.find("Connection: close"), std::string::npos) << answer->head;
    EXPECT_EQ(server.Process().Wait(30s), 0) << server.Log();
    EXPECT_EQ(database.Value("SELECT message FROM reports"), "in flight");
    EXPECT_NE(server.Log().find("stopped"), std::string::npos);
}

// Run three times, since whether both listeners finish draining at the same moment is a matter of
// timing that one run may miss.
TEST_F(Operations, EveryListenerDrainedIsAStopAtOnce)
{
    // Both listeners drain while busy, on network threads of their own: each drained
    // listener must count, or the stop waits out the whole drain timeout and reports
    // requests unanswered.
    for (int run = 0; run < 3; ++run) {
        TestServer server(database.Location(), {"--threads", "8", "--drain-timeout", "30"});
        std::atomic<bool> stop{false};
        {
            std::vector<std::jthread> clients;
            for (int c = 0; c < 12; ++c) {
                // Clients 0, 3, 6 and 9 go to the dashboard, the other eight to the report port.
                const unsigned short port = c % 3 == 0 ? server.DashboardPort() : server.Port();
                const std::string path = c % 3 == 0 ? "/dashboard.js" : "/healthz";
                // port and path are copied, as they end with each pass of the loop; stop is shared
                // and outlives the threads.
                clients.emplace_back([&stop, port, path] {
                    while (!stop) {
                        try {
                            TestConnection connection(port);
                            // Asks over one kept-alive connection until a send or a read fails;
                            // the outer loop then opens another, so requests keep coming while the
                            // server drains.
                            while (!stop && connection.Send("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n")
                                   && connection.ReadAnswer(10s)) {}
                        } catch (const std::exception&) {
                            return;  // no longer accepted: the server is stopping
                        }
                    }
                });
            }
            std::this_thread::sleep_for(300ms);
            const auto signalled = std::chrono::steady_clock::now();
            EXPECT_EQ(server.Stop(SIGTERM, 60s), 0) << server.Log();
            // Well below the 30 s drain timeout, so a stop that waited the timeout out fails here
            // whatever its exit code.
            EXPECT_LT(std::chrono::steady_clock::now() - signalled, 20s);
            // Set only after the server is gone, so the clients stay busy through the whole stop;
            // the end of the block then joins them.
            stop = true;
        }
        EXPECT_NE(server.Log().find("info stopped"), std::string::npos) << server.Log();
    }
}

// The drain timeout of 0.1 s runs out while the export is still being made, so the stop has to
// abandon it: exit code 1, a line in the log, and no export file left.
TEST_F(Operations, AnExportCutShortByTheDrainTimeoutLeavesNoFileBehind)
{
    const TempDir temporary;
    // TMPDIR points the server at a directory of the test's own, so an export file found there can
    // only be this server's.
    TestServer server(database.Location(), {"--drain-timeout", "0.1"}, {"TMPDIR=" + temporary.Path()});
    // Enough reports of the last hours that folding and exporting them outlasts the drain
    // timeout.
    database.Execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
                     "INSERT INTO reports (received_at, machine_hash, chapter, game_version, message, "
                     "code_page_unknown, raw_body) SELECT "
                     + std::to_string(NowMillis())
                     + " - i * 100, 'm' || (i % 1000), '1', '1.0', 'report ' || i, 0, X'7B7D' FROM n");
    TestConnection studio(server.DashboardPort());
    studio.Send("GET /export.ndjson HTTP/1.1\r\nHost: h\r\n\r\n");
    // Lets the export get under way; a signal before that would leave nothing to clean up.
    std::this_thread::sleep_for(300ms);
    // The 300 s bound the test's own wait, not the server's drain.
    EXPECT_EQ(server.Stop(SIGTERM, 300s), 1) << server.Log();
    EXPECT_NE(server.Log().find("stopped with requests unanswered"), std::string::npos) << server.Log();
    for (const auto& entry : std::filesystem::directory_iterator(temporary.Path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("tallyserver-export")) << entry.path();
    }
}

// Four report requests, three stored and one refused because its body is an array, then one page
// of /metrics is checked for its numbers and for the form of its lines.
TEST_F(Operations, MetricsInThePrometheusTextFormat)
{
    TestServer server(database.Location());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(PlugInPost(server.Port(), "collect", GermanBody("counted")).status, 200);
    EXPECT_EQ(PlugInPost(server.Port(), "collect", "[]").status, 400);
    // A request's time is counted once its answer has gone out, which the client may see
    // first: ask until the last one is in.
    HttpAnswer answer;
    // Up to 100 tries 50 ms apart. The last page fetched is the one checked below, so if the
    // fourth request never shows, the count fails there.
    for (int attempt = 0; attempt < 100; ++attempt) {
        answer = Request(server.Port(), "GET", "/metrics");
        if (MetricValue(answer.body, "tallyserver_report_request_duration_seconds_count") == 4) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(answer.head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
    const std::string& text = answer.body;
    EXPECT_EQ(MetricValue(text, "tallyserver_reports_stored_total"), 3);
    EXPECT_EQ(MetricValue(text, "tallyserver_reports_rejected_total{reason=\"not_an_object\"}"), 1);
    EXPECT_EQ(MetricValue(text, "tallyserver_reports_rejected_total{reason=\"not_stored\"}"), 0);
    EXPECT_EQ(MetricValue(text, "tallyserver_database_up"), 1);
    // Every report request lands in the histogram, whose buckets only grow.
    EXPECT_EQ(MetricValue(text, "tallyserver_report_request_duration_seconds_count"), 4);
    // The +Inf bucket takes in every request, whatever its time, so it equals the count.
    EXPECT_EQ(MetricValue(text, "tallyserver_report_request_duration_seconds_bucket{le=\"+Inf\"}"), 4);
    long long previous = 0;
    // Finds the finite bounds only, since "+Inf" has no digits to match.
    const std::regex bucket("tallyserver_report_request_duration_seconds_bucket\\{le=\"[0-9.]+\"\\} ([0-9]+)");
    // The buckets are cumulative, so going up the bounds a value may repeat but not fall: 2, 4, 4
    // passes and 2, 4, 3 does not.
    for (std::sregex_iterator it(text.begin(), text.end(), bucket), end; it != end; ++it) {
        const long long value = std::stoll((*it)[1]);
        EXPECT_GE(value, previous);
        previous = value;
    }
    // Every line is a comment or "name[{labels}] number".
    const std::regex line("(# (HELP|TYPE) .*|[a-z_]+(\\{[a-z]+=\"[^\"]*\"\\})? [0-9.e+-]+)");
    std::size_t start = 0;
    // The condition finds the next newline and the step moves one past it. An empty line matches
    // neither form and would fail.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string one = text.substr(start, end - start);
        EXPECT_TRUE(std::regex_match(one, line)) << one;
    }
}

// Three ways to start the program: --help prints and exits with 0, a flag value that cannot be
// read exits with 2 and names the flag, and --no-store serves without a database file.
TEST_F(Operations, HelpFlagsAndTheFloorMode)
{
    const TempDir dir;
    {
        ChildProcess help({ServerBinary(), "--help"}, {}, dir / "help.txt");
        EXPECT_EQ(help.Wait(30s), 0);
        // The output is read after Wait, once the process has ended and can write no more.
        const std::string text = ReadFile(dir / "help.txt");
        for (const char* named : {"--listen", "TALLYSERVER_DATABASE", "postgresql://", "--max-body", "SIGTERM"}) {
            EXPECT_NE(text.find(named), std::string::npos) << named;
        }
    }
    {
        ChildProcess wrong({ServerBinary(), "--max-body", "lots"}, {}, dir / "wrong.txt");
        // Differs from the 1 of a stop that left requests unanswered, so a caller can tell a wrong
        // command line from a failed stop.
        EXPECT_EQ(wrong.Wait(30s), 2);
        EXPECT_NE(ReadFile(dir / "wrong.txt").find("--max-body"), std::string::npos);
    }
    // Settings from the environment; --no-store answers without storing anything.
    const std::string file = dir / "never.sqlite3";
    // No --path is given, so the report path /in can only come from the environment. A database
    // file is named all the same, to show that it is not created.
    TestServer floor(file, {"--no-store"}, {"TALLYSERVER_PATH=/in"});
    EXPECT_EQ(PlugInPost(floor.Port(), "in", GermanBody("floor")).status, 200);
    EXPECT_FALSE(std::filesystem::exists(file));
    // The log has to say so, since the client gets the same 200 as for a stored report.
    EXPECT_NE(floor.Log().find("NOT stored"), std::string::npos);
}

}  // namespace
