#include "WideToCharConverter.h"

#include <gtest/gtest.h>

TEST(WideToCharConverter, EmptyAndAscii)
{
    WideToCharConverter converter;
    EXPECT_EQ(converter.Convert(L""), "");
    EXPECT_EQ(converter.Convert(L"Microsoft Windows 7 (build 7601), 64-bit"),
              "Microsoft Windows 7 (build 7601), 64-bit");
}

TEST(WideToCharConverter, UnrepresentableCharacterKeepsOnlyConvertedBytes)
{
    // Under the classic locale only ASCII converts; the rest is cut, never garbage.
    WideToCharConverter converter;
    std::string out = converter.Convert(L"ab\u4e2d\u6587cd");
    EXPECT_LE(out.size(), 6u);
    EXPECT_EQ(out.substr(0, 2), "ab");
    for (char c : out) EXPECT_NE(c, '\0');
}
