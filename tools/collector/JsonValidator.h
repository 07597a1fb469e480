#pragma once
// A strict check of JSON text (RFC 8259): one value, optionally surrounded by white
// space, in well-formed UTF-8, with no unpaired surrogate escapes.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

struct JsonError {
    std::size_t offset;  // of the first byte that can't be right
    std::string reason;
};

// Nothing when text is valid JSON.
std::optional<JsonError> FindJsonError(std::string_view text);
