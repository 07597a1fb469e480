// How the collector lays out a report body on its console.
#include "ReportLog.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ReportLayout, ShowsCodePageBytesAsTheirCharactersEscaped)
{
    // In Windows-1252 the bytes 0x80 and 0x9F are U+20AC and U+0178, while 0xE9 and 0xFF keep
    // their own numbers. Escapes already in the input pass through unchanged.
    EXPECT_EQ(Indented("{\"a\": \"caf\xE9 \x80\x9F\xFF \\\" \\u00e9\"}"),
              "  {\n"
              "    \"a\": \"caf\\u00e9 \\u20ac\\u0178\\u00ff \\\" \\u00e9\"\n"
              "  }\n");
}

TEST(ReportLayout, OneMemberALineIndentedByDepth)
{
    // Braces and commas inside a text cause no line break, and empty objects stay closed up.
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
