// The language probe under a real user locale. Each test must be the first to switch
// the locale in its process: they run one per process, with the environment naming
// what to expect (see CMakeLists.txt).
#include "OsDescription.h"
#include "StartLine.h"
#include "SystemInfo.h"
#include "WideToCharConverter.h"

#include <gtest/gtest.h>

#include <array>
#include <clocale>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// An unset variable gives nullopt, so a test can tell that it was not set up and skip itself.
std::optional<std::string> Environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// Digits in groups of three from the right.
std::string Grouped(const std::string& digits, char separator)
{
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // Counts from the right: "7601" has 3 digits left at i = 1, giving "7.601". The i != 0
        // test keeps "123456" from starting with a separator.
        if (i != 0 && (digits.size() - i) % 3 == 0) out += separator;
        out += digits[i];
    }
    return out;
}

// The stream is made anew on each call, so it takes the C++ default locale of that moment; a
// stream kept between calls would hide the switch.
std::string Written(std::uint64_t value)
{
    std::ostringstream text;
    text << value;
    return text.str();
}

// The description must contain "(build N)"; 7 is the length of "(build ". Copying wide characters
// one by one into a narrow string holds for ASCII digits, so the tests call this before the
// switch.
std::string BuildNumberOf(const std::wstring& description)
{
    const auto at = description.find(L"(build ") + 7;
    const auto end = description.find(L')', at);
    return std::string(description.begin() + at, description.begin() + end);
}

struct Expectation {
    std::string locale;
    char separator;
};

// Both variables are needed, and the separator must be exactly one byte; otherwise the tests skip
// rather than fail.
std::optional<Expectation> Expected()
{
    const auto locale = Environment("TALLY_EXPECT_LOCALE");
    const auto separator = Environment("TALLY_EXPECT_SEPARATOR");
    if (!locale || !separator || separator->size() != 1) return std::nullopt;
    return Expectation{*locale, (*separator)[0]};
}

// The order of steps is the test: plain figures are taken first, GetOsLanguage then switches the
// locale, and the same figures are compared again in grouped form.
TEST(LocaleSwitch, UserLocaleForTheRestOfTheProcess)
{
    const auto expected = Expected();
    if (!expected) GTEST_SKIP() << "set TALLY_EXPECT_LOCALE and TALLY_EXPECT_SEPARATOR";
    const char sep = expected->separator;
    const SystemInfo info;
    const WideToCharConverter converter;

    // Before the first language probe everything is classic.
    const std::uint64_t memory = info.GetTotalMemory();
    ASSERT_GT(memory, 0u);
    const std::string plainMemory = std::to_string(memory);
    EXPECT_EQ(Written(memory), plainMemory);
    std::array<wchar_t, 1000> buffer{};
    ASSERT_TRUE(DescribeWindowsVersion(buffer.data(), buffer.size()));
    const std::string plainBuild = BuildNumberOf(buffer.data());
    // Four digits are the fewest that grouping changes; a shorter number would pass the later
    // checks without any switch.
    ASSERT_GE(plainBuild.size(), 4u);
    EXPECT_EQ(plainBuild.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(converter.Convert(L"\u20ac"), "");
    // Must be constructed before the switch, since a stream takes its locale when it is made, not
    // when it is written to.
    std::ostringstream madeBefore;

    // This call makes the switch; every check above relies on it not having happened yet.
    EXPECT_EQ(info.GetOsLanguage(), expected->locale);
    EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), expected->locale.c_str());

    // Streams made from now on group digits as the user's locale does.
    EXPECT_EQ(Written(memory), Grouped(plainMemory, sep));
    EXPECT_NE(info.GetOsDescription().find("(build " + Grouped(plainBuild, sep) + ")"), std::string::npos)
        << info.GetOsDescription();
    // Fixed facts make this expected text independent of the Windows version the test runs on.
    WindowsVersionFacts seven{6, 1, 7601, 2, 0, 1, 9, 1, false};
    EXPECT_EQ(ComposeWindowsDescription(seven),
              std::wstring(L"Microsoft Windows 7 Ultimate Edition (build 7") + wchar_t(sep) + L"601), 64-bit");
    // ...and text converts to its code page (1252: the euro sign is byte 0x80).
    EXPECT_EQ(converter.Convert(L"\u20ac"), "\x80");
    // A stream made before keeps the locale it was made with.
    madeBefore << memory;
    EXPECT_EQ(madeBefore.str(), plainMemory);

    // Probing again changes nothing further.
    EXPECT_EQ(info.GetOsLanguage(), expected->locale);
    EXPECT_EQ(Written(memory), Grouped(plainMemory, sep));
}

TEST(LocaleSwitch, ConcurrentFirstProbesAgree)
{
    const auto expected = Expected();
    if (!expected) GTEST_SKIP() << "set TALLY_EXPECT_LOCALE and TALLY_EXPECT_SEPARATOR";
    std::array<wchar_t, 1000> buffer{};
    ASSERT_TRUE(DescribeWindowsVersion(buffer.data(), buffer.size()));
    // Read before any sender runs: once the locale has switched, the number would already hold
    // separators and Grouped would miscount.
    const std::string plainBuild = BuildNumberOf(buffer.data());

    constexpr std::size_t kSenders = 8;
    std::array<std::string, kSenders> languages, descriptions;
    StartLine start(kSenders);
    {
        // Leaving this block joins the threads, so the results are complete before they are read.
        // The arrays and the start line are declared outside it because the threads use them until
        // then.
        std::vector<std::jthread> senders;
        // Each thread copies its own i and writes only to that slot, so the arrays need no lock.
        for (std::size_t i = 0; i < kSenders; ++i)
            senders.emplace_back([&, i] {
                const SystemInfo info;
                start.ArriveAndWait();
                languages[i] = info.GetOsLanguage();
                descriptions[i] = info.GetOsDescription();
            });
    }
    // Taken once the senders have ended, as the reference each of their descriptions must equal.
    const std::string description = SystemInfo().GetOsDescription();
    EXPECT_NE(description.find("(build " + Grouped(plainBuild, expected->separator) + ")"), std::string::npos)
        << description;
    for (std::size_t i = 0; i < kSenders; ++i) {
        EXPECT_EQ(languages[i], expected->locale);
        EXPECT_EQ(descriptions[i], description);
    }
}

TEST(LocaleSwitch, ScreenSizeBeforeAndAfter)
{
    const auto screen = Environment("TALLY_SCREEN");
    const auto separator = Environment("TALLY_EXPECT_SEPARATOR");
    if (!screen || !separator || separator->size() != 1) GTEST_SKIP() << "set TALLY_SCREEN and TALLY_EXPECT_SEPARATOR";
    // "1280x1024x24": width, height, depth.
    const auto x1 = screen->find('x');
    const auto x2 = screen->find('x', x1 + 1);
    const std::string width = screen->substr(0, x1);
    // In "1280x1024x24", x1 is 4 and x2 is 9, so the height is the 4 characters from position 5.
    // The depth is not compared.
    const std::string height = screen->substr(x1 + 1, x2 - x1 - 1);

    const SystemInfo info;
    EXPECT_EQ(info.GetScreenResolution(), width + "x" + height);
    // Called only for its side effect, the locale switch; 1280x1024 then reads 1.280x1.024 where
    // the separator is a point.
    info.GetOsLanguage();
    EXPECT_EQ(info.GetScreenResolution(), Grouped(width, (*separator)[0]) + "x" + Grouped(height, (*separator)[0]));
}

}  // namespace
