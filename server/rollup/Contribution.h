#pragma once
// What one report adds to the roll-ups' counts (docs/rollups.md): the reports of its day in
// its version and in every version, of its message text likewise, and of its minute. The
// fold applies it with +1 and forget takes it back with -1, so that the two never differ.
// (Its machine's places in the sets are members, not counts: forget takes the machine out
// of each set whole.)
#include "DaySets.h"

#include "Clock.h"

#include <array>
#include <cstdint>
#include <optional>

struct Contribution {
    std::int64_t day = 0;
    std::int64_t minute = 0;
    std::array<std::int64_t, 2> versions{};  // its version's number, and kAllVersions
    std::optional<std::int64_t> message;  // its text's number in messages
};

inline Contribution ContributionOf(std::int64_t receivedAtMs, std::int64_t version, std::optional<std::int64_t> message)
{
    return {receivedAtMs / kDayMs, receivedAtMs / kLiveMinuteMs, {version, kAllVersions}, message};
}

// Hands each count the report changes, with sign (+1 or -1), to the one that keeps it:
// figures(day, version, sign) for day_figures.reports, messages(version, day, message, sign)
// for message_days.reports, minute(minute, sign) for minute_figures.reports.
template <class Figures, class Messages, class Minute> void ApplyContribution(const Contribution& report,
                                                                              std::int64_t sign, Figures&& figures,
                                                                              Messages&& messages, Minute&& minute)
{
    for (const std::int64_t version : report.versions) {
        figures(report.day, version, sign);
        if (report.message) messages(version, report.day, *report.message, sign);
    }
    minute(report.minute, sign);
}
