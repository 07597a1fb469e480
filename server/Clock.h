#pragma once
// The clock of what the server stores: milliseconds since 1970 (UTC).
#include <chrono>
#include <cstdint>

// A day is a number of days since 1970-01-01 (UTC): a time in milliseconds / kDayMs.
constexpr std::int64_t kDayMs = 86400000;

inline std::int64_t NowMillis()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}
