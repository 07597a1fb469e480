// What a game script sees of Statistics, driven through scripthost against a loopback
// statistics server: the reports, the property, the methods and the script stack.
#include "Reports.h"
#include "ScriptHost.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// In ascending order, since vectors compare position by position; "message" falls between
// "memoria" and "procesador".
const std::vector<std::string> kReportKeys = {"capitulo",   "dispositivo", "hash",    "idioma",
                                              "idioma_os",  "memoria",     "message", "procesador",
                                              "resolucion", "sistema",     "version", "windowed"};

std::vector<std::string> KeysWithoutMessage()
{
    // PostReport leaves the key out altogether when the message is empty, while the other texts
    // stay in as empty strings.
    std::vector<std::string> keys = kReportKeys;
    std::erase(keys, "message");
    return keys;
}

bool Matches(const std::optional<std::string>& text, const char* pattern)
{
    // A missing member gives false instead of being dereferenced. regex_match must cover the whole
    // text, so the patterns need no anchors.
    return text && std::regex_match(*text, std::regex(pattern));
}

TEST(ScriptReports, SendPostsEveryFieldInKeyOrderWithTheWindowedModeOfItsCall)
{
    ReportServer server;
    ScriptHost host;
    host.Run("windowed \"yes\"\n"
             "new s \""
             + server.Url()
             + "\" \"2\" \"es\" \"1.0\"\n"
               "call s Send \"x\"\n"
               "windowed \"no\"\n"
               "call s Send \"y\"\n");
    // A "true" from Send doesn't say that the report arrived, since a worker posts it later; the
    // arrival has to be awaited separately.
    ASSERT_TRUE(server.WaitForReports(2, 15s));
    const ScriptResult result = host.Finish();
    EXPECT_EQ(result.exitCode, 0u);
    // One line for each command: "ok" for windowed, the object for new, and the result with the
    // arguments left on the stack for call.
    EXPECT_EQ(result.out, "ok\ns = object\ntrue stack=0\nok\ntrue stack=0\n");
    EXPECT_EQ(result.err, "") << "workers never call into the engine";

    for (const ReceivedReport& report : server.Reports()) {
        EXPECT_EQ(report.requestLine, "POST /stats/report HTTP/1.0");
    }
    const std::vector<Members> reports = ParsedReports(server);
    // Found by message and not by position: each report has its own thread, so "y" may arrive
    // before "x".
    const auto x = ReportsWith(reports, "message", "x");
    const auto y = ReportsWith(reports, "message", "y");
    ASSERT_EQ(x.size(), 1u);
    ASSERT_EQ(y.size(), 1u);
    const Members& report = x[0];
    EXPECT_EQ(Keys(report), kReportKeys);
    EXPECT_EQ(Member(report, "capitulo"), "2");
    EXPECT_EQ(Member(report, "idioma"), "es");
    EXPECT_EQ(Member(report, "version"), "1.0");
    EXPECT_EQ(Member(report, "dispositivo"), "windows");
    // StartSendThread copies the text into the thread's record before the thread starts, so the
    // "no" set after this Send can't reach it.
    EXPECT_EQ(Member(report, "windowed"), "yes");
    EXPECT_EQ(Member(y[0], "windowed"), "no") << "read at each Send and kept for its report";
    EXPECT_TRUE(Matches(Member(report, "hash"), "[0-9a-f]{32}"));
    // The numbers may hold points or commas: once the process has switched to the user's locale,
    // thousands are grouped, and either of the two reports may be the first.
    EXPECT_TRUE(Matches(Member(report, "resolucion"), "[0-9.,]+x[0-9.,]+"));
    EXPECT_TRUE(Matches(Member(report, "memoria"), "[0-9][0-9.,]*"));
    // Language, country and code page, as in "German_Germany.1252".
    EXPECT_TRUE(Matches(Member(report, "idioma_os"), ".+_.+\\..+"));
    EXPECT_TRUE(Matches(Member(report, "sistema"), "Microsoft Windows .*"));
}

TEST(ScriptReports, EmptyOrNullMessageAndObjectWithoutArguments)
{
    ReportServer server;
    ScriptHost host;
    // The chapter serves as the label for a and b, because their reports carry no message to find
    // them by. Object d is made without arguments and gets its URL through the property, the other
    // way to a working object.
    host.Run("new a \"" + server.Url()
             + "\" \"null message\" \"\" \"\"\n"
               "call a Send null\n"
               "new b \""
             + server.Url()
             + "\" \"empty message\" \"\" \"\"\n"
               "call b Send \"\"\n"
               "new d\n"
               "set d ServerUrl \""
             + server.Url()
             + "\"\n"
               "call d Send \"from default\"\n");
    ASSERT_TRUE(server.WaitForReports(3, 15s));
    const ScriptResult result = host.Finish();
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(result.err, "");

    const std::vector<Members> reports = ParsedReports(server);
    for (const char* chapter : {"null message", "empty message"}) {
        const auto found = ReportsWith(reports, "capitulo", chapter);
        ASSERT_EQ(found.size(), 1u) << chapter;
        // Null and empty must end alike, with no "message" key at all, rather than one holding an
        // empty text.
        EXPECT_EQ(Keys(found[0]), KeysWithoutMessage()) << chapter;
    }
    const auto fromDefault = ReportsWith(reports, "message", "from default");
    ASSERT_EQ(fromDefault.size(), 1u);
    EXPECT_EQ(Keys(fromDefault[0]), kReportKeys) << "empty texts are present, not missing";
    // Member gives an optional, so a missing key would not equal the empty text here.
    EXPECT_EQ(Member(fromDefault[0], "capitulo"), "");
    EXPECT_EQ(Member(fromDefault[0], "idioma"), "");
    EXPECT_EQ(Member(fromDefault[0], "version"), "");
}

TEST(ScriptSurface, ServerUrlMethodsNamesAndTheStack)
{
    ReportServer server;
    const std::string url = server.Url();
    ScriptHost host;
    // The refused writes try to store "elsewhere" under names that differ only in case; the last
    // get then shows that the URL survived them. The calls after it pass too many arguments, too
    // few or none, to show what each leaves on the stack.
    host.Run("new d\n"
             "get d ServerUrl\n"
             "set d ServerUrl \""
             + url
             + "\"\n"
               "get d ServerUrl\n"
               "get d serverurl\n"
               "set d SERVERURL \"elsewhere\"\n"
               "set d serverUrl \"elsewhere\"\n"
               "get d Chapter\n"
               "get d ServerUrl\n"
               "call d send \"wrong case\"\n"
               "call d Unknown 1 \"two\" null\n"
               "call d ClearRepeat 1 \"two\"\n"
               "call d Send \"first\" \"second\" \"third\"\n"
               "call d Send\n"
               "call d SetRepeat 0 7\n"
               "call d SetRepeat\n");
    ASSERT_TRUE(server.WaitForReports(2, 15s));
    Sleep(300);  // room for a report that should not come
    const ScriptResult result = host.Finish();
    EXPECT_EQ(result.exitCode, 0u);
    // scripthost names each refused member there; nothing else may appear.
    EXPECT_EQ(result.err.find("warning"), std::string::npos) << result.err;
    // A refused call leaves its arguments where they were: 1 for "send", 3 for "Unknown".
    // ClearRepeat succeeds but takes nothing, so its 2 remain. Send and SetRepeat leave the stack
    // empty however many arguments they were given, even none.
    EXPECT_EQ(result.out,
              "d = object\n"
              "true \"\"\n"
              "true\n"
              "true \""
                  + url
                  + "\"\n"
                    "false\n"
                    "false\n"
                    "false\n"
                    "false\n"
                    "true \""
                  + url
                  + "\"\n"
                    "false stack=1\n"
                    "false stack=3\n"
                    "true stack=2\n"
                    "true stack=0\n"
                    "true stack=0\n"
                    "true stack=0\n"
                    "true stack=0\n");

    // "Send" with three arguments reports the first; without one, no message.
    const std::vector<Members> reports = ParsedReports(server);
    // Two and not three: a repeat thread sends its first "Tick" before it looks at the interval,
    // so had either SetRepeat call started one, its report would be counted here.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(ReportsWith(reports, "message", "first").size(), 1u);
    EXPECT_EQ(Keys(ReportsWith(reports, "message", "first")[0]), kReportKeys);
    // The two sends run on separate threads, so the report without a message may be at either
    // index.
    const bool oneWithout = Keys(reports[0]) == KeysWithoutMessage() || Keys(reports[1]) == KeysWithoutMessage();
    EXPECT_TRUE(oneWithout);
}

TEST(ScriptFaults, UrlWithoutSchemeSendsNothingAndTheNextSendWorks)
{
    ReportServer server;
    ScriptHost host;
    // The worker reads the server URL when it builds the report, not when Send is called. Without
    // the sleep, a slow worker could pick up the good URL set afterwards and deliver "lost" or
    // "lost too". The sleep lets both fail first.
    host.Run("new s \"server/stats\" \"u\" \"\" \"\"\n"
             "call s Send \"lost\"\n"
             "set s ServerUrl \"\"\n"
             "call s Send \"lost too\"\n"
             "sleep 700\n"
             "set s ServerUrl \""
             + server.Url()
             + "\"\n"
               "call s Send \"kept\"\n");
    ASSERT_TRUE(server.WaitForReports(1, 15s));
    Sleep(300);
    const ScriptResult result = host.Finish();
    EXPECT_EQ(result.exitCode, 0u);
    // The lost sends answer true like the good one: the script isn't told that a report was
    // dropped.
    EXPECT_EQ(result.out, "s = object\ntrue stack=0\ntrue\ntrue stack=0\ntrue\ntrue stack=0\n");
    const std::vector<Members> reports = ParsedReports(server);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(Member(reports[0], "message"), "kept");
}

// Registered to run under LC_ALL=de_DE.UTF-8, a user locale that groups thousands by a
// point: the first report of the process is written before the locale switch.
TEST(GroupedNumbers, FirstReportPlainLaterOnesGrouped)
{
    ReportServer server;
    ScriptHost host;
    host.Run("new s \"" + server.Url()
             + "\" \"g\" \"\" \"\"\n"
               "call s Send \"first\"\n");
    // Send "second" only after "first" has arrived. Started together, the two workers could race,
    // and either might be the one that runs before the locale switch.
    ASSERT_TRUE(server.WaitForReports(1, 15s));
    // The same host goes on, so this is a later report of the same process; a new host would begin
    // again with plain numbers.
    host.Run("call s Send \"second\"\n");
    // Kept and asserted only after Finish, so that a failure can print what the script host wrote.
    const bool both = server.WaitForReports(2, 15s);
    const ScriptResult result = host.Finish();
    EXPECT_EQ(result.exitCode, 0u);
    ASSERT_TRUE(both) << result.out << result.err;

    const std::vector<Members> reports = ParsedReports(server);
    const auto first = ReportsWith(reports, "message", "first");
    const auto second = ReportsWith(reports, "message", "second");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(Member(first[0], "idioma_os"), "German_Germany.1252");
    // A missing field becomes an empty text, which neither pattern below accepts.
    const std::string plain = Member(first[0], "memoria").value_or("");
    const std::string grouped = Member(second[0], "memoria").value_or("");
    EXPECT_TRUE(std::regex_match(plain, std::regex("[0-9]+"))) << plain;
    // One to three digits and then at least one group of three: "16.384" matches, "16384" and
    // "1.63" don't.
    EXPECT_TRUE(std::regex_match(grouped, std::regex("[0-9]{1,3}(\\.[0-9]{3})+"))) << grouped;
    std::string ungrouped = grouped;
    std::erase(ungrouped, '.');
    // Without its points the second number must be the first one again, "16.384" giving "16384",
    // so only the formatting may differ between the reports.
    EXPECT_EQ(ungrouped, plain);
    for (const auto* report : {&first[0], &second[0]}) {
        // Unlike "memoria", the build number is grouped in both reports, the first included: a
        // build 19045 would read "(build 19.045)".
        EXPECT_TRUE(Matches(Member(*report, "sistema"), ".*\\(build [0-9]{1,3}(\\.[0-9]{3})+\\).*"))
            << Member(*report, "sistema").value_or("");
    }
}

}  // namespace
