#pragma once
// The weekly digest of a game: a week (Monday to Sunday, UTC) beside the week before it,
// from the roll-ups: players, new players, the cohorts' retention, the chapter funnel and
// the top messages. Sent at its set time in the week after (AlertEngine) and shown as a
// page (digest.html, GET /api/digest).
#include "AlertConfig.h"
#include "storage/SqlConnection.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

// The Monday (a day number) of the week a day is in.
std::int64_t WeekOf(std::int64_t day);

// The week whose digest was due last at nowMs on this schedule (its Monday).
std::int64_t LastDueWeek(const Digest& digest, std::int64_t nowMs);

// The digest of the week starting on the Monday `week`. today: the last day whose reports
// can have come (the retention of a cohort is known from then).
nlohmann::json DigestAnswer(SqlConnection& db, const std::string& game, std::int64_t week, std::int64_t today);

// The same as plain text, for a mail or a chat.
std::string DigestText(const nlohmann::json& digest);
