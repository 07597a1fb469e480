#pragma once
// The per-minute counts the rules read (alert_counts): a game's reports (message_id 0)
// and each message text's reports (its id in messages) per minute, for the last
// kCountDays days. Kept by the alert engine from the reports the folder has folded
// (fold_state.folded_id: on PostgreSQL every id up to it is committed, and each text has
// its number), a chunk per transaction, up to alert_progress.counted_id.
#include "storage/SqlConnection.h"

#include <cstdint>
#include <map>
#include <string>

// A week and a day: the same hour a week before, and room for a late round.
constexpr std::int64_t kCountDays = 8;
constexpr std::int64_t kMinuteMs = 60 * 1000;

// Counts the folded reports not counted yet, a chunk per transaction (on a first run from
// kCountDays back). Throws DatabaseError.
void CountFolded(SqlConnection& db, std::int64_t nowMs);

// Deletes the minutes older than kCountDays.
void TrimCounts(SqlConnection& db, std::int64_t nowMs);

// Whether the counts hold every report stored up to a minute ago (else rules that read
// them wait).
bool CountsCurrent(SqlConnection& db, std::int64_t nowMs);

// Whether reports of the game were stored after the last one counted.
bool UncountedReportsOf(SqlConnection& db, const std::string& game);

// A game's reports in the minutes first..last (both included).
std::int64_t ReportsIn(SqlConnection& db, const std::string& game, std::int64_t firstMinute, std::int64_t lastMinute);

// Per text of the game that was reported in either window: its reports in each.
struct TextCounts {
    std::int64_t now = 0;
    std::int64_t before = 0;
};
std::map<std::string, TextCounts> TextsIn(SqlConnection& db, const std::string& game, std::int64_t nowFirst,
                                          std::int64_t nowLast, std::int64_t beforeFirst, std::int64_t beforeLast);
