/*
 * Builds a complete log line in memory, with time, level and cleaned message, and only then hands
 * it to standard error. No state is shared between calls.
 */
#include "Log.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace {

const char* LevelName(LogLevel level)
{
    switch (level) {
    case LogLevel::Info: return "info";
    case LogLevel::Warning: return "warning";
    case LogLevel::Error: return "error";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

// UTC, to the millisecond: 2024-05-01T12:00:00.123Z
std::string Timestamp()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    const std::size_t used = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // Appends the milliseconds where strftime stopped, padded to three digits: 7 becomes ".007Z".
    std::snprintf(text + used, sizeof text - used, ".%03dZ", static_cast<int>(millis));
    return text;
}

}  // namespace

void LogLine(LogLevel level, std::string_view message)
{
    std::string line = Timestamp() + " " + LevelName(level) + " ";
    // A message never spans lines: control bytes from clients show as '?'.
    for (const char c : message) line += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
    line += '\n';
    // Normally one pass; after a partial write the loop goes on with the remaining bytes.
    for (std::string_view rest = line; !rest.empty();) {
        const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        // On failure the rest of the line is dropped, so logging never stops the caller.
        if (written <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}
