#pragma once
// Timing and the record of one benchmark figure.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

inline double Seconds(LONGLONG ticks)
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(ticks) / static_cast<double>(frequency.QuadPart);
}

inline LONGLONG Ticks()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

inline double Median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// One line of JSON on standard output for tools/bench.sh: a figure, its floor, their
// ratio (how many times the floor the figure is; for rates, floor over figure) and the goal.
inline void Emit(const std::string& name, const std::string& unit, double figure, double floor, double ratio,
                 const std::string& floorName, double goal, std::size_t runs)
{
    std::printf("{\"name\": \"%s\", \"unit\": \"%s\", \"median\": %.6g, \"floor\": %.6g, \"ratio\": %.4f, "
                "\"floor_name\": \"%s\", \"goal\": %.3g, \"runs\": %zu}\n",
                name.c_str(), unit.c_str(), figure, floor, ratio, floorName.c_str(), goal, runs);
    std::fflush(stdout);
}
