#pragma once
// What every dashboard answer is for: a game, a range of days (UTC, both ends included)
// and perhaps one game version, from the query of the request:
// ?game=&from=2024-05-01&to=2024-05-31&version=1.2 (each may be left out).
#include "Clock.h"

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// The range when the request names none: these many days up to today.
constexpr std::int64_t kDefaultDays = 30;
// The longest range asked for (ten years): an answer holds a row per day.
constexpr std::int64_t kMaxDays = 3660;

struct DashboardFilter {
    std::string game;  // '': the reports of the plain report route
    std::int64_t fromDay = 0;
    std::int64_t toDay = 0;
    std::optional<std::string> version;  // nothing: every version

    std::int64_t FromMs() const { return fromDay * kDayMs; }
    std::int64_t ToMs() const { return (toDay + 1) * kDayMs - 1; }
};

class FilterError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// today: the day the range ends on when "to" is left out. Throws FilterError.
DashboardFilter ParseFilter(std::string_view query, std::int64_t today);

// The parameters of a query string, percent-decoded ('+' is a space); throws FilterError.
std::map<std::string, std::string, std::less<>> ParseQuery(std::string_view query);

// Well-formed UTF-8 without control characters: what a version or a search text can be.
bool IsPlainText(std::string_view text);

// 2024-05-01 <-> its day number; nothing for anything but a real date in that form.
std::optional<std::int64_t> ParseDay(std::string_view text);
std::string DayText(std::int64_t day);

std::int64_t Today();
