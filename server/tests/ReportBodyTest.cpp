// Which bodies are one flat JSON object of strings, and what comes out of them: the
// code-page bytes unchanged, escapes undone.
#include "ingest/ReportBody.h"
#include "ReportBodyReader.h"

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
    // Including bytes that would be UTF-8 (EF 9E 80): code-page bytes all the same.
    all += "\xEF\x9E\x80";
    const ParsedBody parsed = ParseReportBody("{\"k\":\"" + all + "\"}");
    ASSERT_FALSE(parsed.error) << parsed.error->detail;
    EXPECT_EQ(Bytes(parsed, "k"), all);
}

TEST(ReportBody, UnicodeEscapesStayCharactersBesideCodePageBytes)
{
    // \uF7E9 is no code-page byte either, whatever private use a reader might make of it.
    const ParsedBody parsed = ParseReportBody("{\"k\":\"\xfc-\\u00e9-\\u4e2d\\ud83d\\ude00\\uf7e9\xe9\"}");
    ASSERT_FALSE(parsed.error) << parsed.error->detail;
    // Byte runs go through the decoder; escaped characters don't.
    const auto decode = [](const std::string& bytes) { return "[" + std::to_string(bytes.size()) + "]"; };
    EXPECT_EQ(parsed.fields.find("k")->second.ToUtf8(decode),
              "[2]\xC3\xA9[1]\xE4\xB8\xAD\xF0\x9F\x98\x80\xEF\x9F\xA9[1]");
}

TEST(ReportBody, KeysAreTheSameOnlyAsTheSameCharacters)
{
    const struct {
        std::string body;
        std::string reason;
    } cases[] = {
        {"{\"\\u0041\":\"1\",\"A\":\"2\"}", "duplicate_key"},  // an escape of an ASCII letter is the letter
        {"{\"\\u00e9\":\"1\",\"\xe9\":\"2\"}", ""},  // a character, and a code-page byte
        {"{\"\\uf7e9\":\"1\",\"\xe9\":\"2\"}", ""},  // a private-use character is no code-page byte either
        {"{\"\xe9\":\"1\",\"\xe9\":\"2\"}", "duplicate_key"},
        {"{\"\":\"1\",\"\":\"2\"}", "duplicate_key"},  // the empty key too
    };
    for (const auto& c : cases) {
        const ParsedBody parsed = ParseReportBody(c.body);
        EXPECT_EQ(parsed.error ? parsed.error->reason : "", c.reason) << c.body;
        EXPECT_EQ(parsed.fields.size(), parsed.error ? 0u : 2u) << c.body;
    }
    // The key named is the first one read a second time, however the keys sort.
    const ParsedBody twice = ParseReportBody("{\"b\":\"\",\"a\":\"\",\"a\":\"\",\"b\":\"\"}");
    ASSERT_TRUE(twice.error);
    EXPECT_EQ(twice.error->detail, "the key \"a\" appears twice");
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
        // Where readers of bodies have differed.
        {std::string("{\"a\":\"b\"}\0x", 11), "invalid_json"},  // a NUL byte is no end of the body
        {std::string("{\"a\":\"x\0y\"}", 11), "invalid_json"},
        {"{\"a\":\"\\u0000\"}", ""},
        {"\f{\"a\":\"b\"}", "invalid_json"},  // JSON's white space is four bytes
        {"\xEF\xBB\xBF{}", "invalid_json"},  // a UTF-8 byte-order mark: bytes before the object
        {"{\"a\":\"\\ud83d\\ude00\"}", ""},
        {"{\"a\":\"\\ude00\"}", "invalid_json"},
        {"{\"a\":\"\\ud83d\\u0041\"}", "invalid_json"},
        {"{\"a\":\"\\u12\"}", "invalid_json"},
        {"{\"a\":1e999}", "not_a_string"},  // a number, however large
        {"{\"a\":01}", "not_a_string"},
        {"{\"a\":-}", "invalid_json"},
        {"{\"a\":tru}", "invalid_json"},
        {"{\"a\":\"1\",\"a\" x", "duplicate_key"},  // the key twice comes before the break
        {"{\"a\":2,\"a\":\"1\"}", "not_a_string"},
        {"\"open", "invalid_json"},
        {"[", "not_an_object"},
        {"{\"a\":" + std::string(1'000'000, '['), "not_a_string"},
        {std::string(1'000'000, '['), "not_an_object"},
    };
    for (const auto& c : cases) {
        const ParsedBody parsed = ParseReportBody(c.body);
        EXPECT_EQ(parsed.error ? parsed.error->reason : "", c.reason) << c.body.substr(0, 40);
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
    // Code-page bytes and escaped characters of a key show as '?'.
    const ParsedBody unprintable = ParseReportBody("{\"\xe9\\u00e9\\ud83d\\ude00\\n.\":8}");
    EXPECT_EQ(unprintable.error->detail, "member \"????.\" is a number, not a string");
}

// The place of each fault: the first byte that can't be right, counted from 0 (from 1 in
// the detail).
TEST(ReportBody, TheFaultsPlace)
{
    const struct {
        std::string body;
        std::size_t offset;
    } cases[] = {
        {"", 0},
        {"   ", 3},
        {"{ \"a\": \"x\"y\" }", 10},  // an unescaped quote inside a value
        {"{ \"a\": \"1\", }", 12},
        {"{ \"a\" \"1\" }", 6},
        {"{ a: \"1\" }", 2},
        {"{\"a\":\"b\"", 8},  // ends too early
        {"{\"a\":\"b\"} {}", 10},
        {"{\"a\":\"\\x\"}", 7},
        {"{\"a\":\"\\u12G4\"}", 10},
        {"{\"a\":\"\\uDE00\"}", 6},  // a low surrogate: its escape
        {"{\"a\":\"\\uD83D x\"}", 12},  // a high one: where the low one should be
        {"{\"a\":\"\\uD83D\\u0041\"}", 12},
        {std::string("{\"a\":\"x\0\"}", 10), 7},
        {"{\"a\":nul}", 8},
        {"{\"a\":-x}", 6},
        {"{\"a\": 1}", 6},  // the value that is no string
        {" [1]", 1},
        {"{\"a\":\"1\", \"a\":\"2\"}", 10},  // the key written again
    };
    for (const auto& c : cases) {
        const report_body::Reading reading = report_body::Read(c.body);
        ASSERT_FALSE(reading.ok()) << c.body;
        EXPECT_EQ(reading.offset, c.offset) << c.body << ": " << reading.detail;
        if (reading.fault == report_body::Fault::invalidJson) {
            EXPECT_EQ(reading.detail.rfind("not JSON near byte " + std::to_string(c.offset + 1) + ": ", 0), 0u)
                << reading.detail;
        }
    }
}

}  // namespace
