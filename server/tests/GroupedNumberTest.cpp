// Numbers as the player's locale groups them.
#include "ingest/GroupedNumber.h"

#include <gtest/gtest.h>

namespace {

TEST(GroupedNumber, DigitGroupingOfWindowsLocales)
{
    const struct {
        std::string text;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"8589934592", 8589934592},
        {"25,275,895,808", 25275895808},  // English
        {"8.589.934.592", 8589934592},  // German, Spanish
        {"8 589 934 592", 8589934592},  // a space
        {"8\xC2\xA0"
         "589\xC2\xA0"
         "934\xC2\xA0"
         "592",
         8589934592},  // no-break space (0xA0 in 1252, decoded)
        {"8\xE2\x80\xAF"
         "589\xE2\x80\xAF"
         "934",
         8589934},  // narrow no-break space
        {"8'589'934'592", 8589934592},  // Swiss
        {"85,89,93,4592", std::nullopt},  // last group not three digits
        {"8,58,99,34,592", 8589934592},  // Indian grouping: twos, then three
        {"1,920", 1920},
        {"0", 0},
        {"9223372036854775807", 9223372036854775807},
        {"9223372036854775808", std::nullopt},  // above the column's range
        {"1.5", std::nullopt},  // a decimal, not a grouping
        {"2,50", std::nullopt},
        {"1,234.567", std::nullopt},  // two separators
        {"1,,234", std::nullopt},
        {",123", std::nullopt},
        {"123,", std::nullopt},
        {"", std::nullopt},
        {"-5", std::nullopt},
        {"12a", std::nullopt},
        {"1\xC2\xA0"
         "234,567",
         std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseGroupedNumber(c.text), c.value) << c.text;
}

TEST(GroupedNumber, ScreenSizes)
{
    const auto plain = ParseScreenSize("1920x1080");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->width, 1920);
    EXPECT_EQ(plain->height, 1080);
    const auto grouped = ParseScreenSize("1.920x1.080");
    ASSERT_TRUE(grouped);
    EXPECT_EQ(grouped->width, 1920);
    EXPECT_EQ(grouped->height, 1080);
    for (const char* bad : {"1920", "1920x", "x1080", "1920*1080", "99999999999x1", ""}) {
        EXPECT_FALSE(ParseScreenSize(bad)) << bad;
    }
}

}  // namespace
