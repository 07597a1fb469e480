#pragma once
// One line per event on standard error, each written whole with a single write so that
// lines from several threads never interleave.
#include <cstddef>
#include <string>
#include <string_view>

enum class LogLevel { Info, Warning, Error };

void LogLine(LogLevel level, std::string_view message);

// "1 report", "2 reports": a count and its noun, in the singular for one.
std::string Counted(std::size_t count, std::string_view one, std::string_view many);
