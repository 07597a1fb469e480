// Bad input gets a clear answer and loses nothing: each case with its answer and what
// is stored. On SQLite and on PostgreSQL.
#include "Fixtures.h"

#include <map>

namespace {

using namespace std::chrono_literals;

// Sends hand-written HTTP requests to a running server and checks both sides of each: the answer
// the client gets, and the rows, metrics and log lines the server keeps. Requests are built as raw
// text so that lengths, broken bytes and missing bodies can be exactly what a case needs. The
// first test sends its cases to one server in turn and keeps running totals, so the sums at its
// end depend on every case before. The second moves the body limit and tries both sides of it.
std::string Post(const std::string& body)
{
    return "POST /collect HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size())
        + "\r\n\r\n" + body;
}

// A valid report of exactly size bytes.
std::string ReportOfSize(std::size_t size)
{
    // The shell is 14 bytes, so 65536 gives 65522 times x. A size below 14 would wrap around in
    // the subtraction, and std::string would throw.
    const std::string shell = "{\"message\":\"\"}";
    return "{\"message\":\"" + std::string(size - shell.size(), 'x') + "\"}";
}

using BadInput = OnEachDatabase;

TEST_P(BadInput, EachCaseItsAnswerAndWhatIsKept)
{
    TestServer server(database.Location());
    const struct {
        std::string name;
        // A std::string with its length, since one body holds a NUL that would end a C string. The
        // lengths sit at edges: chunk size 10001 is hexadecimal for 65537, one over 64 KiB, and
        // 18446744073709551615 is the largest 64-bit number, where adding anything would overflow.
        std::string request;
        int status;
        std::string reason;  // of the rejects row; empty: no reject row
        // The body byte for byte as sent, also where it is not valid UTF-8.
        std::string keptBody;
    } cases[] = {
        // 413 is answered from the head alone: this client never sends its body.
        {"declared over 64 KiB", "POST /collect HTTP/1.0\r\nContent-Length: 65537\r\n\r\n", 413, "", ""},
        {"declared over 1 MiB", "POST /collect HTTP/1.0\r\nContent-Length: 2097152\r\n\r\n", 413, "", ""},
        {"the largest length there is", "POST /collect HTTP/1.0\r\nContent-Length: 18446744073709551615\r\n\r\n", 413,
         "", ""},
        {"chunked over 64 KiB",
         "POST /collect HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n10001\r\n" + std::string(65537, 'x')
             + "\r\n0\r\n\r\n",
         413, "", ""},
        {"exactly 64 KiB", Post(ReportOfSize(65536)), 200, "", ""},
        {"not JSON", Post("hello"), 400, "invalid_json", "hello"},
        {"empty body", Post(""), 400, "invalid_json", ""},
        {"cut short, code-page bytes kept", Post("{\"message\": \"Br\xfc"), 400, "invalid_json",
         "{\"message\": \"Br\xfc"},
        {"an array", Post("[\"a\"]"), 400, "not_an_object", "[\"a\"]"},
        {"a number value", Post("{\"memoria\": 8589934592}"), 400, "not_a_string", "{\"memoria\": 8589934592}"},
        {"a nested object", Post("{\"a\": {\"b\": \"c\"}}"), 400, "not_a_string", "{\"a\": {\"b\": \"c\"}}"},
        {"a key twice", Post("{\"a\": \"1\", \"a\": \"2\"}"), 400, "duplicate_key", "{\"a\": \"1\", \"a\": \"2\"}"},
        {"NUL in a value", Post(std::string("{\"a\": \"x\0y\"}", 13)), 400, "invalid_json",
         std::string("{\"a\": \"x\0y\"}", 13)},
        {"not HTTP", "GARBAGE\r\n\r\n", 400, "", ""},
    };
    int rejects = 0;
    std::map<std::string, int> byReason;
    for (const auto& c : cases) {
        // A new connection for each case, as the server closes it after a refusal.
        TestConnection connection(server.Port());
        connection.Send(c.request);
        const auto answer = connection.ReadAnswer(30s);
        ASSERT_TRUE(answer) << c.name << "\n" << server.Log();
        EXPECT_EQ(answer->status, c.status) << c.name << "\n" << answer->head << answer->body;
        if (c.status != 200) {
            // Looks through the whole head, not only the status line, so 200 in any header fails
            // as well.
            EXPECT_EQ(answer->head.find("200"), std::string::npos) << c.name << "\n" << answer->head;
            EXPECT_EQ(connection.WaitForEnd(10s), TestConnection::End::Closed) << c.name;
        }
        if (c.reason.empty()) {
            // The total so far must not have moved: an oversized body, a request that is not HTTP
            // and a good report leave no reject row.
            EXPECT_EQ(Count("rejects"), std::to_string(rejects)) << c.name;
            continue;
        }
        ++rejects;
        ++byReason[c.reason];
        // The highest id is this case's row, because each case waits for its answer before the
        // next is sent.
        const auto rows = database.Query("SELECT reason, detail, raw_body FROM rejects ORDER BY id DESC LIMIT 1");
        ASSERT_EQ(rows.size(), 1u) << c.name;
        EXPECT_EQ(rows[0][0], c.reason) << c.name;
        // The wording is left open, but there must be some; value_or makes a NULL count as empty.
        EXPECT_FALSE(rows[0][1].value_or("").empty()) << c.name;
        EXPECT_EQ(rows[0][2], c.keptBody) << c.name;
    }
    // Only the body of exactly 64 KiB was accepted.
    EXPECT_EQ(Count("reports"), "1");
    EXPECT_EQ(Count("rejects"), std::to_string(rejects));

    const std::string metrics = Request(server.Port(), "GET", "/metrics").body;
    // The three declared lengths and the chunked body; they are counted here though they have no
    // reject row.
    EXPECT_EQ(MetricValue(metrics, "tallyserver_reports_rejected_total{reason=\"too_large\"}"), 4);
    // By the table, invalid_json comes to 4, not_a_string to 2, and not_an_object and
    // duplicate_key to 1 each.
    for (const auto& [reason, count] : byReason) {
        EXPECT_EQ(MetricValue(metrics, "tallyserver_reports_rejected_total{reason=\"" + reason + "\"}"), count)
            << reason;
    }
    // One log line per refused report.
    const std::string log = server.Log();
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = log.find(" a report (", at)) != std::string::npos; ++at) ++lines;
    // 8 rejects and the 4 too large make 12; the request that is not HTTP gets no such line.
    EXPECT_EQ(lines, static_cast<std::size_t>(rejects + 4)) << log;
}

TEST_P(BadInput, AnyLimitUpToTheMaximumIsHeld)
{
    TestServer server(database.Location(), {"--max-body", "2000000"});
    // Far over the 64 KiB at which the server without this flag refuses.
    const std::string large = ReportOfSize(1500000);
    TestConnection connection(server.Port());
    ASSERT_TRUE(connection.Send(Post(large)));
    const auto stored = connection.ReadAnswer(60s);
    ASSERT_TRUE(stored) << server.Log();
    EXPECT_EQ(stored->status, 200) << stored->body;
    // Asked while this is the only report, so the query gives a single value.
    EXPECT_EQ(database.Value("SELECT length(raw_body) FROM reports"), "1500000");

    // The limit itself is still accepted; one byte more, 2000001, is refused below.
    EXPECT_EQ(Request(server.Port(), "POST", "/collect", ReportOfSize(2000000)).status, 200);
    TestConnection over(server.Port());
    over.Send("POST /collect HTTP/1.0\r\nContent-Length: 2000001\r\n\r\n");
    const auto refused = over.ReadAnswer(30s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413);
    EXPECT_NE(server.Log().find("refused a report (too_large): body over 2000000 bytes"), std::string::npos)
        << server.Log();
    // The two accepted ones; the refused request left no report behind.
    EXPECT_EQ(Count("reports"), "2");
}

ON_EACH_DATABASE(BadInput);

}  // namespace
