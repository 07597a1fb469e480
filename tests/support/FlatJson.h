#pragma once
// Reads a report body strictly: the report server's own reader (common/ReportBodyReader.h),
// so that a body the tests take is one the server takes, with one check more. A \u escape
// must name a code point below 128 (one byte): the plug-in writes its texts as code-page
// bytes and never escapes a character beyond ASCII, so each member comes back as the bytes
// the script gave. Plain C++, so that the native fuzz build reads bodies with it too.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using Members = std::vector<std::pair<std::string, std::string>>;

struct FlatJsonResult {
    Members members;  // in the order written
    std::string error;  // empty when the text parsed
    bool ok() const { return error.empty(); }
};

FlatJsonResult DecodeFlatJson(std::string_view text);

// The members, or nothing when text is no such object.
std::optional<Members> ParseFlatObject(std::string_view text);

// The value of key, or nothing when the object lacks it.
std::optional<std::string> Member(const Members& members, std::string_view key);
