/*
 * Reads a number in one pass from left to right, adding up its value while noting how many digits
 * each group holds. The group lengths are judged only after the pass, once it is known which group
 * is last. A screen size is cut at its x and both halves go through the same reader, so each half
 * may have a separator of its own.
 */
#include "GroupedNumber.h"

#include <array>
#include <limits>
#include <vector>

namespace {

// Thousands separators of Windows locales, in UTF-8: comma, point, space, apostrophe,
// no-break space, narrow no-break space, thin space, right single quotation mark.
constexpr std::array<std::string_view, 8> kSeparators = {
    ",", ".", " ", "'", "\xC2\xA0", "\xE2\x80\xAF", "\xE2\x80\x89", "\xE2\x80\x99",
};

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

std::string_view SeparatorAt(std::string_view text)
{
    for (const std::string_view separator : kSeparators) {
        if (text.starts_with(separator)) return separator;
    }
    return {};
}

}  // namespace

std::optional<std::int64_t> ParseGroupedNumber(std::string_view text)
{
    std::vector<std::size_t> groups;  // digits in each group
    std::string_view separator;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (IsDigit(text[i])) {
            const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
            // Tested before multiplying, so that value * 10 + digit can't pass INT64_MAX: after
            // 922337203685477580 a 7 still fits, an 8 is refused.
            if (value > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - digit) / 10) {
                return std::nullopt;
            }
            value = value * 10 + digit;
            ++digits;
            ++i;
            continue;
        }
        const std::string_view found = SeparatorAt(text.substr(i));
        // No digits before a separator means that it leads the text or follows another one.
        if (found.empty() || digits == 0) return std::nullopt;
        if (!separator.empty() && found != separator) return std::nullopt;
        separator = found;
        groups.push_back(digits);
        digits = 0;
        i += found.size();
    }
    // Empty text, or text that ends in a separator.
    if (digits == 0) return std::nullopt;
    groups.push_back(digits);
    if (groups.size() > 1) {
        if (groups.back() != 3) return std::nullopt;
        // The first group may have any length: "12,34,567" gives groups of 2, 2 and 3 and passes.
        for (std::size_t g = 1; g + 1 < groups.size(); ++g) {
            if (groups[g] != 2 && groups[g] != 3) return std::nullopt;
        }
    }
    return static_cast<std::int64_t>(value);
}

std::optional<ScreenSize> ParseScreenSize(std::string_view text)
{
    const auto x = text.find('x');
    if (x == std::string_view::npos) return std::nullopt;
    const auto width = ParseGroupedNumber(text.substr(0, x));
    const auto height = ParseGroupedNumber(text.substr(x + 1));
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    // No test for negatives: the number reader takes no sign.
    if (!width || !height || *width > kMax || *height > kMax) return std::nullopt;
    return ScreenSize{static_cast<std::int32_t>(*width), static_cast<std::int32_t>(*height)};
}
