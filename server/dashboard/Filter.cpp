/*
 * Turns a request's query string into the checked filter that the dashboard's answers are read by.
 * ParseFilter splits and decodes the query through ParseQuery, reads dates with ParseDay, and
 * throws FilterError with a readable text when a value will not do. Days are whole UTC days
 * counted from 1970, so defaults and range checks are plain integer arithmetic, and DayText turns
 * such a number back into a date. Nothing is kept between calls.
 */
#include "Filter.h"

#include "Clock.h"
#include "GameName.h"

#include <charconv>
#include <cstdint>
#include <chrono>
#include <cstdio>

namespace {

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string Decode(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%') {
            // Both digits must lie within the text: a % with fewer than two characters after it is
            // refused, while %41 gives 4 * 16 + 1 = 65, the letter A.
            const int high = i + 2 < text.size() ? HexDigit(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
            if (high < 0 || low < 0) throw FilterError("a broken %-escape in the query");
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

// Steps through the text one character at a time, checking each sequence in full before moving on.
// Empty text passes; tabs and line breaks fail as control characters.
bool IsPlainText(std::string_view text)
{
    // The shortest form of each length: a longer one (overlong) spells a character twice.
    constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x20 || lead == 0x7F) return false;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = (lead & 0xE0) == 0xC0 ? 2
            : (lead & 0xF0) == 0xE0                      ? 3
            : (lead & 0xF8) == 0xF0                      ? 4
                                                         : 0;
        // Length 0 means a byte that cannot begin a character, such as a stray continuation byte.
        // The second test keeps the loop below from reading past the end.
        if (length == 0 || i + length > text.size()) return false;
        // Keeps the payload bits of the first byte: 5, 4 or 3 for lengths 2, 3 and 4. The bytes C3
        // A9 give 3, then 3 << 6 | 0x29 = 0xE9.
        std::uint32_t point = lead & (0x7Fu >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            point = point << 6 | (next & 0x3Fu);
        }
        // No UTF-16 surrogate half, nothing beyond U+10FFFF.
        if (point < kLeast[length] || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) return false;
        i += length;
    }
    return true;
}

// Splits at & and = before decoding, so an escaped %26 or %3D stays part of its value. Only the
// first = divides a pair, a name without one gets an empty value, and of a repeated name the last
// value wins; the gate's AddScopeDefaults relies on that.
std::map<std::string, std::string, std::less<>> ParseQuery(std::string_view query)
{
    std::map<std::string, std::string, std::less<>> parameters;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        const auto equals = pair.find('=');
        parameters[Decode(pair.substr(0, equals))] =
            equals == std::string_view::npos ? std::string() : Decode(pair.substr(equals + 1));
    }
    return parameters;
}

std::optional<std::int64_t> ParseDay(std::string_view text)
{
    using namespace std::chrono;
    // The length is fixed first, so the offsets used below are all inside the text.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    int y = 0;
    unsigned m = 0;
    unsigned d = 0;
    auto number = [&text](std::size_t at, std::size_t length, auto& value) {
        const auto [end, error] = std::from_chars(text.data() + at, text.data() + at + length, value);
        // from_chars stops at the first character that is no digit, so the end must be checked
        // too: "1x" would otherwise pass as 1.
        return error == std::errc() && end == text.data() + at + length;
    };
    if (!number(0, 4, y) || !number(5, 2, m) || !number(8, 2, d)) return std::nullopt;
    const year_month_day date{year{y}, month{m}, day{d}};
    // ok() refuses days the calendar lacks, such as 2024-02-30. 2024-05-01 comes out as day 19844.
    if (!date.ok() || y < 1970) return std::nullopt;
    return sys_days(date).time_since_epoch().count();
}

std::string DayText(std::int64_t day)
{
    using namespace std::chrono;
    const year_month_day date{sys_days{days{day}}};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return text;
}

std::int64_t Today()
{
    return NowMillis() / kDayMs;
}

DashboardFilter ParseFilter(std::string_view query, std::int64_t today)
{
    const auto parameters = ParseQuery(query);
    auto day = [&parameters](std::string_view name) -> std::optional<std::int64_t> {
        const auto found = parameters.find(name);
        if (found == parameters.end() || found->second.empty()) return std::nullopt;
        const auto parsed = ParseDay(found->second);
        if (!parsed) {
            throw FilterError(std::string(name) + " expects a date such as 2024-05-01, not \"" + found->second + "\"");
        }
        return parsed;
    };
    DashboardFilter filter;
    // "to" is settled before "from", whose default counts back from it: with to=2024-05-31 alone,
    // the range starts 29 days earlier, on 2024-05-02, and holds 30 days.
    filter.toDay = day("to").value_or(today);
    filter.fromDay = day("from").value_or(filter.toDay - (kDefaultDays - 1));
    if (filter.fromDay > filter.toDay) throw FilterError("from is after to");
    // Both ends count, so a difference of kMaxDays - 1 is the longest allowed.
    if (filter.toDay - filter.fromDay >= kMaxDays) {
        throw FilterError("a range is at most " + std::to_string(kMaxDays) + " days long");
    }
    if (const auto game = parameters.find("game"); game != parameters.end()) {
        if (!game->second.empty() && !IsGameName(game->second)) {
            throw FilterError("game expects a game's name (a-z, 0-9, - and _), or nothing for the plain report path");
        }
        filter.game = game->second;
    }
    if (const auto version = parameters.find("version"); version != parameters.end() && !version->second.empty()) {
        // The limit counts bytes, not characters.
        if (!IsPlainText(version->second) || version->second.size() > 200) {
            throw FilterError("version expects a game version text");
        }
        filter.version = version->second;
    }
    return filter;
}
