// The dashboard's parts without a server: the range a request asks for, CSV fields, the
// token check, the order of chapters and versions.
#include "Settings.h"
#include "dashboard/Access.h"
#include "dashboard/DashboardQueries.h"
#include "dashboard/Export.h"
#include "dashboard/Filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

namespace {

// Checks the dashboard's helper functions by calling them directly, with no server or database
// running. Most tests walk a table of inputs and expected results and stream the input into the
// failure message, so a failing row names itself. The days are fixed numbers passed in as today,
// which keeps the results independent of the clock. The tests share no state and can run in any
// order; the one file written is a token file in the test's temporary directory.
TEST(DashboardFilter, RangeAndVersionFromTheQuery)
{
    const std::int64_t today = *ParseDay("2024-05-31");
    const struct {
        std::string query;
        std::string from;
        std::string to;
        // An absent version and an empty one both give nullopt, meaning no filter by version.
        // Otherwise the decoded text is expected, with both %20 and + read as a space.
        std::optional<std::string> version;
    } cases[] = {
        {"", "2024-05-02", "2024-05-31", std::nullopt},  // thirty days up to today
        {"from=2024-02-28&to=2024-03-01", "2024-02-28", "2024-03-01", std::nullopt},
        {"to=2024-01-10", "2023-12-12", "2024-01-10", std::nullopt},
        {"from=2024-05-31&to=2024-05-31&version=1.2%20beta", "2024-05-31", "2024-05-31", "1.2 beta"},
        {"version=2.0+rc&from=&to=", "2024-05-02", "2024-05-31", "2.0 rc"},
        {"version=%E4%B8%AD&cachebust=7", "2024-05-02", "2024-05-31", "\xE4\xB8\xAD"},
        {"version=", "2024-05-02", "2024-05-31", std::nullopt},
    };
    for (const auto& c : cases) {
        const DashboardFilter filter = ParseFilter(c.query, today);
        EXPECT_EQ(DayText(filter.fromDay), c.from) << c.query;
        EXPECT_EQ(DayText(filter.toDay), c.to) << c.query;
        EXPECT_EQ(filter.version, c.version) << c.query;
    }
    // The game: '' (the plain report route) unless named.
    EXPECT_EQ(ParseFilter("", today).game, "");
    EXPECT_EQ(ParseFilter("game=velmora-2", today).game, "velmora-2");
    EXPECT_EQ(ParseFilter("game=", today).game, "");
    // Milliseconds of a range: from the first millisecond of its first day to the last of its last.
    const DashboardFilter day = ParseFilter("from=1970-01-02&to=1970-01-02", today);
    // 1970-01-02 is day 1, so it starts at 1 * 86400000. Both ends are inclusive, so it ends at
    // 172799999, one millisecond before day 2.
    EXPECT_EQ(day.FromMs(), 86400000);
    EXPECT_EQ(day.ToMs(), 2 * 86400000 - 1);
}

TEST(DashboardFilter, NonsenseIsRefused)
{
    // Each query must throw by itself, as one that parsed would fail the test. The today of 20000
    // falls in October 2024, after the 2024 dates used here, so a lone from in that year is not
    // refused merely for lying in the future.
    for (const std::string query :
         {"from=2024-02-30", "from=2024-5-1", "to=yesterday", "from=1969-12-31", "from=2024-05-02&to=2024-05-01",
          "version=%ZZ", "version=%0A", "version=%C3", "from=2024-05-01%", "from=1970-01-01&to=9999-12-31",
          // A game is a game's name as --games takes it: it is a path and a query value.
          "game=Velmora%202", "game=..%2Fx", "game=-a", "game=a%00",
          // UTF-8 that is not: overlong forms, a surrogate half, beyond U+10FFFF.
          "version=%C0%AF", "version=%E0%80%AF", "version=%F0%82%82%AC", "version=%ED%A0%80", "version=%F4%90%80%80",
          "version=%F8%88%80%80%80"}) {
        EXPECT_THROW(ParseFilter(query, 20000), FilterError) << query;
    }
    // Their neighbours that are characters.
    for (const std::string version :
         {"%C2%80", "%E0%A0%80", "%ED%9F%BF", "%EE%80%80", "%F0%90%80%80", "%F4%8F%BF%BF"}) {
        // These are the edges of what UTF-8 allows: U+0080, U+0800, U+D7FF and U+E000 on either
        // side of the surrogates, U+10000 and U+10FFFF. A check tightened by one code point fails
        // here.
        EXPECT_NO_THROW(ParseFilter("version=" + version, 20000)) << version;
    }
}

TEST(DashboardFilter, ARangeIsAtMostTheLongestDaysLong)
{
    const std::int64_t from = *ParseDay("2020-01-01");
    // Both days count, so a range of n days ends at from + n - 1; one day has from equal to to.
    auto query = [from](std::int64_t days) { return "from=2020-01-01&to=" + DayText(from + days - 1); };
    EXPECT_EQ(ParseFilter(query(kMaxDays), 20000).toDay, from + kMaxDays - 1);
    EXPECT_THROW(ParseFilter(query(kMaxDays + 1), 20000), FilterError);
}

TEST(DashboardExport, CsvFieldsAreQuotedAndFormulasNeutralised)
{
    // Only the first character makes a formula: =, +, -, @, tab or carriage return gets an
    // apostrophe in front, while a=b stays as it is. Quoting comes after, so the apostrophe sits
    // inside the quotes. The Brücke literal is split because \xBC would otherwise take the
    // following c as another hex digit.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
        {"+1", "'+1"},
        {"-2+3", "'-2+3"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tindented", "'\tindented"},
        {"\rcmd", "\"'\rcmd\""},
        {"a=b", "a=b"},
        {"Br\xC3\xBC"
         "cke",
         "Br\xC3\xBC"
         "cke"},
    };
    for (const auto& [text, field] : cases) EXPECT_EQ(CsvField(text), field) << text;
    EXPECT_EQ(IsoTime(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(IsoTime(1714564800123), "2024-05-01T12:00:00.123Z");
}

// Builds the Authorization header a browser would send, encoding the credentials as padded Base64,
// so that the access test does not depend on the server's own code for its input.
std::string Basic(const std::string& credentials)
{
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < credentials.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, credentials.size() - i);
        unsigned value = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            // Bytes past the end count as zero, which fills the last group to 24 bits. The cast
            // keeps a byte of 0x80 or more from being sign-extended over the bits already
            // gathered.
            value = value << 8 | (k < n ? static_cast<unsigned char>(credentials[i + k]) : 0);
        }
        // n bytes fill n + 1 digits and the rest is padding: a lone "a" (0x61) gives 24 and 16, so
        // "YQ==".
        for (std::size_t k = 0; k < 4; ++k) out += k <= n ? digits[(value >> (18 - 6 * k)) & 63] : '=';
    }
    return "Basic " + out;
}

TEST(DashboardAccess, OnlyTheTokenOpensIt)
{
    const std::string token = "0123456789abcdef-secret";
    const DashboardAccess access(token);
    EXPECT_TRUE(access.NeedsToken());
    // Whatever stands before the colon is ignored and only the password must equal the token. The
    // scheme's case and extra spaces around a Bearer token do not matter. substr(6) cuts off
    // "Basic " so that a row can put another prefix or a broken ending around the same
    // credentials.
    const std::pair<std::string, bool> cases[] = {
        {Basic("studio:" + token), true},
        {Basic(":" + token), true},
        {Basic("anyone:" + token), true},
        {"basic " + Basic("x:" + token).substr(6), true},
        {"Bearer " + token, true},
        {"bearer  " + token + " ", true},
        {"", false},
        {Basic("studio:" + token + "x"), false},
        {Basic("studio:" + token.substr(1)), false},
        {Basic(token), false},  // no user name part
        {Basic(token + ":studio"), false},
        {"Bearer " + token.substr(0, token.size() - 1), false},
        {"Bearer", false},
        {"Basic !!!!", false},
        {"Basic " + Basic("studio:" + token).substr(6) + "==x", false},
        {"Digest " + token, false},
        {token, false},
    };
    for (const auto& [header, allowed] : cases) EXPECT_EQ(access.Allows(header), allowed) << header;
    // An empty token means no token is asked for, so even a request without the header is let in.
    EXPECT_TRUE(DashboardAccess("").Allows(""));
    EXPECT_FALSE(DashboardAccess("").NeedsToken());

    EXPECT_TRUE(SameSecret("abc", "abc"));
    EXPECT_FALSE(SameSecret("abd", "abc"));
    EXPECT_FALSE(SameSecret("ab", "abc"));
    EXPECT_FALSE(SameSecret("abcd", "abc"));
    // Four bytes, the last a NUL: a comparison that stopped at the NUL, as C strings do, would
    // call them equal.
    EXPECT_FALSE(SameSecret(std::string("abc\0", 4), "abc"));
}

TEST(DashboardAccess, TokensFromTheVariableOrAFile)
{
    EXPECT_EQ(LoadToken("", ""), "");
    EXPECT_EQ(LoadToken("0123456789abcdef", ""), "0123456789abcdef");
    const std::string file = testing::TempDir() + "dashboard-token";
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // LoadToken reads it. The line break at the end is not part of the token.
    std::ofstream(file) << "fedcba9876543210fedcba\n";
    EXPECT_EQ(LoadToken("", file), "fedcba9876543210fedcba");
    EXPECT_THROW(LoadToken("short", ""), std::runtime_error);
    EXPECT_THROW(LoadToken("0123456789 abcdef", ""), std::runtime_error);
    EXPECT_THROW(LoadToken("", file + ".missing"), std::runtime_error);
    // Opening the file again truncates it, leaving a lone line break. A named file without a token
    // must throw rather than give "", which would leave the dashboard open.
    std::ofstream(file) << "\n";
    EXPECT_THROW(LoadToken("", file), std::runtime_error);
}

TEST(DashboardOrder, ChaptersAndVersionsAsPeopleCount)
{
    std::vector<std::string> texts = {"10", "epilogue", "2", "1.10", "1.9", "", "01", "prologue", "1.9.1", "1"};
    // Runs of digits compare as numbers, so 1.9 comes before 1.10 and 2 before 10. "01" and "1"
    // have the same value but still need a fixed order, since std::sort does not keep equal
    // elements in place.
    std::sort(texts.begin(), texts.end(), NaturalLess);
    const std::vector<std::string> expected = {"",     "01", "1",  "1.9",      "1.9.1",
                                               "1.10", "2",  "10", "epilogue", "prologue"};
    EXPECT_EQ(texts, expected);
}

}  // namespace
