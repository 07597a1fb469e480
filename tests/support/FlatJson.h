#pragma once
// Reads a report body strictly: one JSON object whose members are all strings, in their
// order. Bytes above 127 inside strings are opaque code-page bytes, since the body is in
// the player's ANSI code page, not UTF-8; a \u escape must name a code point below 128
// (one byte). Anything else, even what the grammar allows, is refused with a reason.
// Plain C++, so that the native fuzz build reads bodies with it too.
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
