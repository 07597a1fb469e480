#pragma once
// One line per event on standard error, each written whole with a single write so that
// lines from several threads never interleave.
#include <concepts>
#include <string>
#include <string_view>

enum class LogLevel { Info, Warning, Error };

void LogLine(LogLevel level, std::string_view message);

// "1 report", "2 reports": a count and its noun, in the singular for one.
template <std::integral Number> std::string Counted(Number count, std::string_view one, std::string_view many)
{
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}
