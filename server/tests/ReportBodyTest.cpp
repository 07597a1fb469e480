// Which bodies are one flat JSON object of strings, and what comes out of them: the
// code-page bytes unchanged, escapes undone.
#include "ingest/ReportBody.h"

#include <gtest/gtest.h>

namespace {

std::string Bytes(const ParsedBody& parsed, const std::string& key)
{
    const auto found = parsed.fields.find(key);
    return found == parsed.fields.end() ? "<missing>" : found->second.Bytes();
}

TEST(ReportBody, ThePlugInsBodyWithEscapesAndCodePageBytes)
{
    // As the plug-in writes it: "{ " ... " }", its escapes, Windows-1252 bytes as they are.
    const std::string body = "{ \"capitulo\": \"2\", \"idioma_os\": \"German_Germany.1252\", "
                             "\"message\": \"\\\"Br\xfc"
                             "cke\\\" \\\\ C:\\\\x\\r\\n\\t\\u0001\", \"version\": \"\" }";
    const ParsedBody parsed = ParseReportBody(body);
    ASSERT_FALSE(parsed.error) << parsed.error->detail;
    EXPECT_EQ(parsed.fields.size(), 4u);
    EXPECT_EQ(Bytes(parsed, "capitulo"), "2");
    EXPECT_EQ(Bytes(parsed, "message"),
              "\"Br\xfc"
              "cke\" \\ C:\\x\r\n\t\x01");
    EXPECT_EQ(Bytes(parsed, "version"), "");
}

TEST(ReportBody, EveryByteAbove127ComesBackAsItWas)
{
    std::string all;
    for (int b = 0x80; b <= 0xFF; ++b) all += static_cast<char>(b);
    // Including bytes that spell the parser's own carrier for a byte (EF 9E 80).
    all += "\xEF\x9E\x80";
    const ParsedBody parsed = ParseReportBody("{\"k\":\"" + all + "\"}");
    ASSERT_FALSE(parsed.error) << parsed.error->detail;
    EXPECT_EQ(Bytes(parsed, "k"), all);
}

TEST(ReportBody, UnicodeEscapesStayCharactersBesideCodePageBytes)
{
    const ParsedBody parsed = ParseReportBody("{\"k\":\"\xfc-\\u00e9-\\u4e2d\"}");
    ASSERT_FALSE(parsed.error);
    // Byte runs go through the decoder; escaped characters don't.
    const std::string decoded =
        parsed.fields.at("k").ToUtf8([](const std::string& bytes) { return "[" + std::to_string(bytes.size()) + "]"; });
    EXPECT_EQ(decoded, "[2]\xC3\xA9[1]\xE4\xB8\xAD");
}

TEST(ReportBody, WhatIsRefusedAndWhy)
{
    const struct {
        std::string body;
        std::string reason;
    } cases[] = {
        {"", "invalid_json"},
        {"{", "invalid_json"},
        {"{\"a\":\"b\",}", "invalid_json"},
        {"{\"a\":\"b\"} {}", "invalid_json"},
        {"{\"a\":\"b\"}\r\n", ""},  // white space after the object is JSON
        {"{\"a\":\"x\ty\"}", "invalid_json"},  // a raw control byte inside a string
        {"{\"a\":\"\\x\"}", "invalid_json"},
        {"{\"a\":\"\\ud800\"}", "invalid_json"},  // half a surrogate pair
        {"{'a':'b'}", "invalid_json"},
        {"[]", "not_an_object"},
        {"\"text\"", "not_an_object"},
        {"42", "not_an_object"},
        {"null", "not_an_object"},
        {"{\"a\":1}", "not_a_string"},
        {"{\"a\":true}", "not_a_string"},
        {"{\"a\":null}", "not_a_string"},
        {"{\"a\":[\"x\"]}", "not_a_string"},
        {"{\"a\":{\"b\":\"c\"}}", "not_a_string"},
        {"{\"a\":\"1\",\"a\":\"2\"}", "duplicate_key"},
        {"{}", ""},
        {" { \"a\" : \"b\" } ", ""},
    };
    for (const auto& c : cases) {
        const ParsedBody parsed = ParseReportBody(c.body);
        EXPECT_EQ(parsed.error ? parsed.error->reason : "", c.reason) << c.body;
        if (parsed.error) {
            EXPECT_FALSE(parsed.error->detail.empty());
            EXPECT_TRUE(parsed.fields.empty());
        }
    }
}

TEST(ReportBody, AnErrorNamesItsPlaceInTheBody)
{
    // Two code-page bytes before the fault: the place counts body bytes.
    const ParsedBody parsed = ParseReportBody("{\"a\":\"\xfc\xfc\",x}");
    ASSERT_TRUE(parsed.error);
    EXPECT_NE(parsed.error->detail.find("near byte 11"), std::string::npos) << parsed.error->detail;
    const ParsedBody named = ParseReportBody("{\"memoria\":8}");
    EXPECT_EQ(named.error->detail, "member \"memoria\" is a number, not a string");
}

}  // namespace
