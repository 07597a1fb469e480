// The collector program on a loopback port, fed by the plug-in's own HTTP client and by
// hand-written requests.
#include "Collector.h"
#include "HttpClient.h"
#include "Winsock.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::chrono_literals;

namespace {

// A request written by hand; the answer as the collector sends it.
std::string Exchange(unsigned short port, const std::string& request)
{
    // Declared before the socket and so destroyed after it: a socket must be closed while Winsock
    // is still running.
    const WinsockCleanup winsock = StartWinsock(MAKEWORD(2, 2));
    const UniqueSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    std::string answer;
    if (connect(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        send(s.get(), request.data(), static_cast<int>(request.size()), 0);
        char buffer[1024];
        int got = 0;
        // Reads until the collector shuts down its sending side, which it does after its answer.
        // If the connection fails, the answer stays empty and the prefix checks in the test fail.
        while ((got = recv(s.get(), buffer, sizeof buffer, 0)) > 0) {
            answer.append(buffer, static_cast<std::size_t>(got));
        }
    }
    return answer;
}

// All requests go to one collector in turn, because the checks at the end depend on their order
// and on which of them count as reports.
TEST(Collector, AnswersPostsKeepsOneLineEachAndFlagsWhatTheServerWouldRefuse)
{
    const std::string file = FreshTempFile("collector-test.jsonl");
    ChildProcess collector(CollectorCommand(file));
    const auto listening = CollectorPort(collector, 10s);
    ASSERT_TRUE(listening) << collector.Out() << collector.Err();
    const std::string host = "127.0.0.1:" + std::to_string(*listening);
    const unsigned short port = *listening;

    const std::string valid = "{ \"capitulo\": \"2\", \"message\": \"x\" }";
    // The quote at offset 18 closes the string, so the h at offset 19 stands where ',' or '}'
    // should; the message expected below calls it byte 20.
    const std::string invalid = "{ \"message\": \"say \"hi\"\" }";
    // JSON, but no report: the server refuses a value that is no string.
    const std::string number = "{ \"memoria\": 8 }";
    EXPECT_EQ(HttpPost(host.c_str(), "stats", valid.c_str()), kHttpOk);
    EXPECT_EQ(HttpPost(host.c_str(), "stats", invalid.c_str()), kHttpOk) << "every POST is answered 200";
    // Each of the two line breaks is a CR and an LF, so each becomes two spaces in the file.
    EXPECT_EQ(HttpPost(host.c_str(), "stats", "{\r\n\"multi\": \"line\"\r\n}"), kHttpOk);
    EXPECT_EQ(HttpPost(host.c_str(), "stats", number.c_str()), kHttpOk);

    // rfind with position 0 can match only at the start, so it tests the answer's prefix. A GET
    // without a length is read as complete and refused only afterwards, for its method.
    EXPECT_EQ(Exchange(port, "GET / HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 405", 0), 0u);
    EXPECT_EQ(Exchange(port, "POST / HTTP/1.0\r\n\r\nbody").rfind("HTTP/1.0 411", 0), 0u);
    // 99999999 is above the limit of 1024 * 1024 = 1048576, so the answer comes although no body
    // is sent.
    EXPECT_EQ(Exchange(port, "POST / HTTP/1.0\r\nContent-Length: 99999999\r\n\r\n").rfind("HTTP/1.0 413", 0), 0u);
    // A request line without spaces has no method and target to split off.
    EXPECT_EQ(Exchange(port, "nonsense\r\n\r\n").rfind("HTTP/1.0 400", 0), 0u);

    // All four posts are kept, the two refused as reports included, and the hand-written requests
    // leave no line. The file can be read while the collector runs because Record flushes it
    // before the answer goes out.
    EXPECT_EQ(ReadWholeFile(file), valid + "\n" + invalid + "\n" + "{  \"multi\": \"line\"  }\n" + number + "\n");
    // The exchanges run one after another and each note is written before its answer, so once this
    // last note arrives the earlier output is there too.
    ASSERT_TRUE(collector.WaitForOutput("refused a malformed request", 5s));
    const std::string shown = collector.Out();
    EXPECT_NE(shown.find("report 1 from 127.0.0.1:"), std::string::npos) << shown;
    EXPECT_NE(shown.find("POST /stats HTTP/1.0"), std::string::npos);
    EXPECT_NE(shown.find("    \"capitulo\": \"2\",\n    \"message\": \"x\"\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("NOT A REPORT (invalid_json): not JSON near byte 20: ',' or '}' is expected"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("NOT A REPORT (not_a_string): member \"memoria\" is a number, not a string"),
              std::string::npos)
        << shown;
    // Only Record raises the number, so four posts end at report 4.
    EXPECT_EQ(shown.find("report 5"), std::string::npos) << "refused requests are no reports";
    // The accept loop has no normal end, so the process is stopped here, before the file it holds
    // open is deleted.
    collector.Terminate();
    DeleteFileA(file.c_str());
}

TEST(Collector, RefusesBadArguments)
{
    const std::string program = WindowsPathFromEnvironment("TALLY_COLLECTOR");
    // The three are refused at different steps: 70000 is above 65535, "localhost" is no numeric
    // address for inet_pton, and the last has too few arguments.
    for (const auto& arguments : {CommandLine({program, "127.0.0.1", "70000", "x"}),
                                  CommandLine({program, "localhost", "0", "x"}), CommandLine({program})}) {
        ChildProcess collector(arguments);
        EXPECT_EQ(collector.Wait(10s), 1u);
        EXPECT_NE(collector.Err(), "");
    }
}

}  // namespace
