#pragma once
// Whole numbers as the plug-in writes them: under the player's locale, with its digit
// grouping ("8589934592", "8,589,934,592", "8.589.934.592", "8 589 934 592", or grouped
// by a no-break space), and screen sizes such as "1.920x1.080".
#include <cstdint>
#include <optional>
#include <string_view>

// text is UTF-8. Groups after the first have two or three digits (Indian grouping has
// two) and the last has three, one separator throughout; so "1.5" or "2,50" is no whole
// number. Nothing for any other text or a value above INT64_MAX.
std::optional<std::int64_t> ParseGroupedNumber(std::string_view text);

struct ScreenSize {
    std::int32_t width;
    std::int32_t height;
};

// "1920x1080", "1.920x1.080".
std::optional<ScreenSize> ParseScreenSize(std::string_view text);
