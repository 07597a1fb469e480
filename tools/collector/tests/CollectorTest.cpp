// The collector program on a loopback port, fed by the plug-in's own HTTP client and by
// hand-written requests.
#include "ChildProcess.h"
#include "HttpClient.h"

#include <gtest/gtest.h>
#include <winsock2.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

using namespace std::chrono_literals;

namespace {

// A request written by hand; the answer as the collector sends it.
std::string Exchange(unsigned short port, const std::string& request)
{
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    std::string answer;
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        send(s, request.data(), static_cast<int>(request.size()), 0);
        char buffer[1024];
        int got = 0;
        while ((got = recv(s, buffer, sizeof buffer, 0)) > 0) {
            answer.append(buffer, static_cast<std::size_t>(got));
        }
    }
    closesocket(s);
    WSACleanup();
    return answer;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(Collector, AnswersPostsKeepsOneLineEachAndFlagsInvalidJson)
{
    char directory[MAX_PATH];
    GetTempPathA(MAX_PATH, directory);
    const std::string file = std::string(directory) + "collector-test.jsonl";
    DeleteFileA(file.c_str());

    ChildProcess collector(CommandLine({WindowsPathFromEnvironment("TALLY_COLLECTOR"), "127.0.0.1", "0", file}));
    ASSERT_TRUE(collector.WaitForOutput("\n", 10s)) << collector.Err();
    std::smatch match;
    const std::string first = collector.Out();
    ASSERT_TRUE(std::regex_search(first, match, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"))) << first;
    const std::string host = "127.0.0.1:" + match[1].str();
    const auto port = static_cast<unsigned short>(std::stoi(match[1].str()));

    const std::string valid = "{ \"capitulo\": \"2\", \"message\": \"x\" }";
    const std::string invalid = "{ \"message\": \"say \"hi\"\" }";
    EXPECT_EQ(HttpPost(host.c_str(), "stats", valid.c_str()), kHttpOk);
    EXPECT_EQ(HttpPost(host.c_str(), "stats", invalid.c_str()), kHttpOk) << "every POST is answered 200";
    EXPECT_EQ(HttpPost(host.c_str(), "stats", "{\r\n\"multi\": \"line\"\r\n}"), kHttpOk);

    EXPECT_EQ(Exchange(port, "GET / HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 405", 0), 0u);
    EXPECT_EQ(Exchange(port, "POST / HTTP/1.0\r\n\r\nbody").rfind("HTTP/1.0 411", 0), 0u);
    EXPECT_EQ(Exchange(port, "POST / HTTP/1.0\r\nContent-Length: 99999999\r\n\r\n").rfind("HTTP/1.0 413", 0), 0u);
    EXPECT_EQ(Exchange(port, "nonsense\r\n\r\n").rfind("HTTP/1.0 400", 0), 0u);

    EXPECT_EQ(ReadFile(file), valid + "\n" + invalid + "\n" + "{  \"multi\": \"line\"  }\n");
    ASSERT_TRUE(collector.WaitForOutput("refused a malformed request", 5s));
    const std::string shown = collector.Out();
    EXPECT_NE(shown.find("report 1 from 127.0.0.1:"), std::string::npos) << shown;
    EXPECT_NE(shown.find("POST /stats HTTP/1.0"), std::string::npos);
    EXPECT_NE(shown.find("    \"capitulo\": \"2\",\n    \"message\": \"x\"\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("NOT VALID JSON: ',' or '}' is expected at byte 19"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("report 4"), std::string::npos) << "refused requests are no reports";
    collector.Terminate();
    DeleteFileA(file.c_str());
}

TEST(Collector, RefusesBadArguments)
{
    const std::string program = WindowsPathFromEnvironment("TALLY_COLLECTOR");
    for (const auto& arguments : {CommandLine({program, "127.0.0.1", "70000", "x"}),
                                  CommandLine({program, "localhost", "0", "x"}), CommandLine({program})}) {
        ChildProcess collector(arguments);
        EXPECT_EQ(collector.Wait(10s), 1u);
        EXPECT_NE(collector.Err(), "");
    }
}

}  // namespace
