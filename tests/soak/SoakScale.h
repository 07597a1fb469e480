#pragma once
// How long the runs last: short under ctest, long for "make soak" (TALLY_SOAK=1).
#include <cstdlib>
#include <cstring>

inline bool LongSoak()
{
    const char* value = std::getenv("TALLY_SOAK");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

inline int Scaled(int ci, int soak)
{
    return LongSoak() ? soak : ci;
}
