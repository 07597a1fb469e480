#pragma once
// A message text's key in its index (messages.text_hash): FNV-1a, 64 bits, a stable hash
// (the text itself may be longer than an index entry can be). Texts of one hash are told
// apart by the text.
#include <cstdint>
#include <string_view>

inline std::int64_t TextHash(std::string_view text)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return static_cast<std::int64_t>(hash);
}
