#pragma once
// One line per event on standard error, each written whole with a single write so that
// lines from several threads never interleave.
#include <string_view>

enum class LogLevel { Info, Warning, Error };

void LogLine(LogLevel level, std::string_view message);
