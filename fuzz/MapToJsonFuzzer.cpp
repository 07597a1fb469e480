// MapToJSON: for any field map, the body is one JSON object that a strict reader accepts
// and that gives back exactly the map's entries, in the map's order.
#include "FlatJson.h"
#include "FuzzCheck.h"
#include "JSONUtils.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string Describe(const Members& members)
{
    std::string out;
    for (const auto& [key, value] : members) out += "[" + fuzz::Printable(key) + "]=[" + fuzz::Printable(value) + "] ";
    return out;
}

// The reader is the oracle, so it must itself turn down what is not JSON, or the
// property would hold for any output.
void CheckDecoder()
{
    struct Valid {
        std::string text;
        Members members;
    };
    // clang-format off
    const Valid valid[] = {
        {"{ \"a\": \"1\", \"b\": \"x y\" }", {{"a", "1"}, {"b", "x y"}}},
        {"{  }", {}},
        {"{\"k\":\"\\u0001\\n\\\"\\\\\\/\\u007F\"}", {{"k", "\x01\n\"\\/\x7f"}}},
        {" {\t\"\": \"\"\r\n} ", {{"", ""}}},
        {"{ \"\xe9\": \"\xff\\u0000\" }", {{"\xe9", std::string("\xff\0", 2)}}},
    };
    // clang-format on
    for (const Valid& v : valid) {
        const FlatJsonResult r = DecodeFlatJson(v.text);
        FUZZ_CHECK(r.ok() && r.members == v.members, "reader rejects or misreads valid JSON",
                   fuzz::Printable(v.text) + " -> " + r.error + Describe(r.members));
    }
    const std::string invalid[] = {
        "",
        "\"a\"",
        "{ \"a\": \"1\", }",
        "{ \"a\": \"1\" ",
        "{ \"a\" \"1\" }",
        "{ \"a\": 1 }",
        "{ \"a\": \"1\" } x",
        "{ \"a\": \"1\" }}",
        "{ \"a\": \"1\" \"b\": \"2\" }",
        "{ \"a\": \"x\ny\" }",
        std::string("{ \"a\": \"") + '\0' + "\" }",
        "{ \"a\": \"\\q\" }",
        "{ \"a\": \"\\u12\" }",
        "{ \"a\": \"\\u00g1\" }",
        "{ \"a\": \"\\u00e9\" }",
        "{ \"a\": \"1\", \"a\": \"2\" }",
        "{ \"a\": \"unterminated }",
        "{ \"a\": \"ends in escape\\",
    };
    for (const std::string& text : invalid) {
        FUZZ_CHECK(!DecodeFlatJson(text).ok(), "reader accepts text that is not JSON", fuzz::Printable(text));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    CheckDecoder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Keys and values alternate; each is any run of bytes (a lone backslash ends one).
    FuzzedDataProvider input(data, size);
    FieldMap fields;
    while (input.remaining_bytes() > 0) {
        std::string key = input.ConsumeRandomLengthString();
        std::string value = input.ConsumeRandomLengthString();
        fields.emplace(std::move(key), std::move(value));
    }

    const std::string json = JSONUtils().MapToJSON(fields);
    const FlatJsonResult decoded = DecodeFlatJson(json);
    const Members expected(fields.begin(), fields.end());
    FUZZ_CHECK(decoded.ok(), "MapToJSON wrote text that is not JSON",
               decoded.error + "\n  json: " + fuzz::Printable(json));
    FUZZ_CHECK(decoded.members == expected, "MapToJSON does not round-trip the map",
               "map:  " + Describe(expected) + "\n  read: " + Describe(decoded.members)
                   + "\n  json: " + fuzz::Printable(json));
    return 0;
}
