// The real plug-in, driven by scripthost under Wine in the player's locale, posting to
// the server: its rows hold the facts, decoded from the player's code page, numbers read
// through the locale's digit grouping.
#include "Fixtures.h"

#include <cstdlib>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct LocaleRun {
    std::string name;
    std::string lcAll;  // the Linux locale that Wine maps to the player's
    std::string windowsLocale;
    std::string codePage;
    char separator;  // the locale's thousands separator, as the plug-in writes it
    std::string scriptText;  // the message as the script gives it (code-page bytes)
    std::string decoded;  // the same in UTF-8
};

const LocaleRun kRuns[] = {
    {"German", "de_DE.UTF-8", "German_Germany.1252", "1252", '.',
     "Br\xfc"
     "cke",
     "Br\xC3\xBC"
     "cke"},
    {"Spanish", "es_ES.UTF-8", "Spanish_Spain.1252", "1252", '.',
     "\xbf"
     "Cap\xedtulo?",
     "\xC2\xBF"
     "Cap\xC3\xADtulo?"},
    // 乗 is 81 5C: its second byte is a backslash, written \\ in the script and escaped
    // again by the plug-in.
    {"Chinese", "zh_CN.UTF-8", "Chinese (Simplified)_China.936", "936", ',', "\xd6\xd0\xce\xc4 \x81\\\\",
     "\xE4\xB8\xAD\xE6\x96\x87 \xE4\xB9\x97"},
};

void PrintTo(const LocaleRun& run, std::ostream* out)
{
    *out << run.name;
}

std::string Environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

class PlugIn : public testing::TestWithParam<std::tuple<LocaleRun, DatabaseKind>> {
protected:
    TestDatabase database{std::get<1>(GetParam())};

    bool WaitForReports(int count) const
    {
        for (int tries = 0; tries < 1200; ++tries) {
            if (std::stoi(database.Value("SELECT count(*) FROM reports").value()) >= count) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
};

TEST_P(PlugIn, ReportsOfAPlayerInThisLocale)
{
    const LocaleRun& run = std::get<0>(GetParam());
    const std::string dist = Environment("TALLY_WINDOWS_DIST");
    TestServer server(database.Location());
    const TempDir dir;
    ChildProcess host({Environment("TALLY_WINE_RUN"), dist + "/scripthost.exe", dist + "/Tallyhook.dll"},
                      {"LC_ALL=" + run.lcAll}, dir / "scripthost.out", true);
    host.WriteInput("windowed \"false\"\n"
                    "new s \"http://127.0.0.1:"
                    + std::to_string(server.Port())
                    + "/collect\" \"2\" \"es\" \"1.0\"\n"
                      "call s Send \"first "
                    + run.scriptText + "\"\n");
    // The first report of a process writes memory and screen before the plug-in takes
    // the player's locale; the next ones after.
    ASSERT_TRUE(WaitForReports(1)) << ReadFile(dir / "scripthost.out") << server.Log();
    host.WriteInput("call s Send \"second " + run.scriptText + "\"\n");
    ASSERT_TRUE(WaitForReports(2)) << ReadFile(dir / "scripthost.out") << server.Log();
    host.CloseInput();
    EXPECT_EQ(host.Wait(120s), 0) << ReadFile(dir / "scripthost.out");

    const auto rows = database.Query("SELECT message, locale, code_page, code_page_unknown, chapter, language, "
                                     "game_version, device, windowed, memory_bytes, screen_width, screen_height, "
                                     "os_build, os_bits, machine_hash, raw_body FROM reports ORDER BY message");
    ASSERT_EQ(rows.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const Row& row = rows[i];
        EXPECT_EQ(row[0], (i == 0 ? "first " : "second ") + run.decoded);
        EXPECT_EQ(row[1], run.windowsLocale);
        EXPECT_EQ(row[2], run.codePage);
        EXPECT_EQ(row[3], "0");
        EXPECT_EQ(row[4], "2");
        EXPECT_EQ(row[5], "es");
        EXPECT_EQ(row[6], "1.0");
        EXPECT_EQ(row[7], "windows");
        EXPECT_EQ(row[8], "0");
        EXPECT_TRUE(std::regex_match(row[14].value_or(""), std::regex("[0-9a-f]{64}")));
        EXPECT_TRUE(row[12].has_value());  // the build number, grouped in both reports
        EXPECT_EQ(row[13], "64");
    }
    // Both reports say the same in their own digit grouping; the columns agree.
    for (int column : {9, 10, 11, 12}) {
        ASSERT_TRUE(rows[0][column].has_value()) << column;
        EXPECT_EQ(rows[0][column], rows[1][column]) << column;
    }
    EXPECT_GT(std::stoll(rows[0][9].value()), 0);
    const std::string plain = "\"memoria\": \"" + rows[0][9].value() + "\"";
    EXPECT_NE(rows[0][15].value().find(plain), std::string::npos) << rows[0][15].value();
    const std::regex grouped(std::string("\"memoria\": \"[0-9]{1,3}(\\") + run.separator + "[0-9]{3})+\"");
    EXPECT_TRUE(std::regex_search(rows[1][15].value(), grouped)) << rows[1][15].value();
}

INSTANTIATE_TEST_SUITE_P(
    , PlugIn, testing::Combine(testing::ValuesIn(kRuns), testing::Values(DatabaseKind::Sqlite, DatabaseKind::Postgres)),
    [](const auto& info) { return std::get<0>(info.param).name + "_" + KindName(std::get<1>(info.param)); });

}  // namespace
