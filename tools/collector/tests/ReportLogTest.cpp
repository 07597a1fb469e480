#include "JsonValidator.h"
#include "ReportLog.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(JsonValidator, AcceptsValidJson)
{
    for (const std::string& text : {
             std::string("{ \"capitulo\": \"2\", \"dispositivo\": \"windows\" }"),
             std::string("{}"),
             std::string(" [ ] "),
             std::string("\"text\""),
             std::string("0"),
             std::string("-0.5e+10"),
             std::string("1E-2"),
             std::string("[true, false, null, {\"a\": [1, {\"b\": {}}]}]"),
             std::string("\"escapes \\\" \\\\ \\/ \\b \\f \\n \\r \\t \\u00e9 \\uD83D\\uDE00\""),
             std::string("\"UTF-8: \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""),
             std::string("\r\n\t{\"k\":\"v\"}\n"),
             // Bodies are in the player's ANSI code page: every byte from 0x80 up is a
             // character of its own, also where it would be no UTF-8.
             std::string("\"caf\xE9 \x80 \xFF\""),
             std::string("\"\xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80 \xE2\x82\""),
         }) {
        const auto error = FindJsonError(text);
        EXPECT_FALSE(error) << text << ": " << (error ? error->reason : "");
    }
}

TEST(JsonValidator, NamesTheFirstWrongByte)
{
    const struct {
        std::string text;
        std::size_t offset;
    } cases[] = {
        {"", 0},
        {"   ", 3},
        {"{ \"a\": \"x\"y\" }", 10},  // an unescaped quote inside a value
        {"{ \"a\": \"1\", }", 12},  // trailing comma
        {"{ \"a\" \"1\" }", 6},
        {"{ a: 1 }", 2},
        {"[1 2]", 3},
        {"01", 1},
        {"-", 1},
        {"1.", 2},
        {"1e", 2},
        {"+1", 0},
        {"tru", 0},
        {"NaN", 0},
        {"{} {}", 3},
        {"\"open", 5},
        {"\"line\nbreak\"", 5},  // raw control character
        {"\"\\x\"", 1},
        {"\"\\u12G4\"", 5},
        {"\"\\uDE00\"", 1},  // low surrogate alone
        {"\"\\uD83D x\"", 1},  // high surrogate alone
        {"\"\\uD83D\\u0041\"", 1},
        {std::string("\"a\0b\"", 5), 2},
    };
    for (const auto& c : cases) {
        const auto error = FindJsonError(c.text);
        ASSERT_TRUE(error) << c.text;
        EXPECT_EQ(error->offset, c.offset) << c.text << ": " << error->reason;
    }
}

TEST(JsonValidator, RefusesNestingDeeperThanItChecks)
{
    EXPECT_FALSE(FindJsonError(std::string(256, '[') + std::string(256, ']')));
    const auto error = FindJsonError(std::string(100000, '['));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->offset, 256u);
}

TEST(ReportLayout, ShowsCodePageBytesAsTheirCharactersEscaped)
{
    EXPECT_EQ(Indented("{\"a\": \"caf\xE9 \x80\x9F\xFF \\\" \\u00e9\"}"),
              "  {\n"
              "    \"a\": \"caf\\u00e9 \\u20ac\\u0178\\u00ff \\\" \\u00e9\"\n"
              "  }\n");
}

TEST(ReportLayout, OneMemberALineIndentedByDepth)
{
    EXPECT_EQ(Indented("{ \"a\": \"1, {x}\", \"b\": [1, {}], \"c\": {\"d\": []} }"),
              "  {\n"
              "    \"a\": \"1, {x}\",\n"
              "    \"b\": [\n"
              "      1,\n"
              "      {}\n"
              "    ],\n"
              "    \"c\": {\n"
              "      \"d\": []\n"
              "    }\n"
              "  }\n");
}

}  // namespace
