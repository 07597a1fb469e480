#pragma once
// The keys of the roll-ups (docs/rollups.md): the kinds of the days' sets of machines,
// version 0 for every version, and the blocks of the facet sets.
#include <cstdint>

enum class SetKind : std::int64_t {
    Active = 1,  // machines with a report that day
    New = 2,  // machines first seen that day (any version; version 0, and per version only
              // the count of an expired day: those of them that played it that day)
    SessionStarts = 3,  // machines with a session that started that day
    Chapter = 4,  // machines with a report of the chapter (item) that day
    Message = 5,  // machines that sent the message text (item: its id in messages) that day
};

// The live figures (minute_figures) keep this many minutes back from the newest report
// folded: the dashboard shows the last hour.
constexpr std::int64_t kMinutesKept = 120;
constexpr std::int64_t kLiveMinuteMs = 60 * 1000;

// version_id of the roll-ups that count every version.
constexpr std::int64_t kAllVersions = 0;

// Facet sets are cut into blocks of this many machine numbers (one Roaring container), so
// that a fold rewrites only the blocks of the machines it touched.
constexpr std::uint32_t kFacetBlockBits = 16;

// A report that follows the one before it from the same machine and game version by more
// than this starts a new session.
constexpr std::int64_t kSessionGapMs = 30 * 60 * 1000;
