#pragma once
// The clock of what the server stores: milliseconds since 1970 (UTC).
#include <chrono>
#include <cstdint>

inline std::int64_t NowMillis()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}
