#pragma once
// A strict check of JSON grammar (RFC 8259) over bytes: one value, optionally surrounded
// by white space, with no unpaired surrogate escapes. Bytes from 0x80 up inside strings
// are taken as they stand: the plug-in writes the player's ANSI code page, in which each
// such byte is a character of its own, so a body need not be UTF-8.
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
