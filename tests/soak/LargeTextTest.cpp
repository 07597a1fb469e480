// Creation and Send texts of 100 KB holding every byte but NUL: the collector takes the
// body as a report and it carries each text exactly.
#include "Collector.h"
#include "FlatJson.h"
#include "Patience.h"
#include "PluginUnderTest.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::chrono_literals;

namespace {

// 100 KB of quotes, backslashes, control bytes, bytes above 127 and the rest, running
// through every byte value from 1 to 255 from a different start for each text.
std::string Awkward(unsigned start)
{
    std::string text;
    text.reserve(100 * 1024);
    for (unsigned i = 0; text.size() < 100 * 1024; ++i) {
        text += static_cast<char>(1 + (start + i) % 255);
    }
    return text;
}

TEST(LargeTexts, CollectorTakesTheBodyAsAReportAndItCarriesEveryText)
{
    const std::string file = FreshTempFile("soak-large-texts.jsonl");
    ChildProcess collector(CollectorCommand(file));
    const auto port = CollectorPort(collector, kBusyMachineMargin);
    ASSERT_TRUE(port) << collector.Out() << collector.Err();

    const std::string chapter = Awkward(0);
    const std::string language = Awkward(85);
    const std::string version = Awkward(170);
    const std::string message = Awkward(33);
    PluginUnderTest plugin("TALLY_PLUGIN");
    void* object = plugin.Create("http://127.0.0.1:" + std::to_string(*port) + "/stats", chapter, language, version);
    ASSERT_NE(object, nullptr);
    ASSERT_TRUE(plugin.Call(object, "Send", {Text(message)}));
    ASSERT_TRUE(collector.WaitForOutput("report 1 ", ReportMayTake("TALLY_PLUGIN"))) << collector.Out();
    plugin.Destroy(object);

    // One body a line in the file; the plug-in escapes every line break inside it.
    std::string body;
    ASSERT_TRUE([&] {
        const auto until = std::chrono::steady_clock::now() + kBusyMachineMargin;
        do {
            body = ReadWholeFile(file);
            if (!body.empty() && body.back() == '\n') {
                return true;
            }
            Sleep(50);
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }());
    body.pop_back();
    EXPECT_EQ(body.find('\n'), std::string::npos);
    EXPECT_GT(body.size(), 4u * 100 * 1024);

    const std::string shown = collector.Out();
    EXPECT_EQ(shown.find("NOT A REPORT"), std::string::npos) << shown.substr(0, 2000);

    const FlatJsonResult read = DecodeFlatJson(body);
    ASSERT_TRUE(read.ok()) << read.error;
    EXPECT_EQ(Member(read.members, "capitulo"), chapter);
    EXPECT_EQ(Member(read.members, "idioma"), language);
    EXPECT_EQ(Member(read.members, "version"), version);
    EXPECT_EQ(Member(read.members, "message"), message);
    collector.Terminate();
    DeleteFileA(file.c_str());
}

}  // namespace
