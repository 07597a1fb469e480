#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Strict reader of the flat form of a report body: one JSON object whose values are all
// strings. Bytes above 127 inside strings are taken as opaque code-page bytes, since the
// body is written in the player's ANSI code page, not UTF-8. A \u escape must name a code
// point below 128 (one byte); anything else the grammar allows is rejected with a reason.
struct FlatJsonResult {
    std::vector<std::pair<std::string, std::string>> members;  // in the order written
    std::string error;  // empty when the text parsed
    bool ok() const { return error.empty(); }
};

FlatJsonResult DecodeFlatJson(const std::string& text);
