#pragma once
// The views a studio looks at after a release, from the roll-ups: messages, retention
// cohorts, one version against another, the last hour live. docs/dashboard-api.md
// describes each answer. Each view's own parameters are read before it is asked (a
// mistake is a FilterError, a 400).
#include "Filter.h"
#include "storage/SqlConnection.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>

using QueryParameters = std::map<std::string, std::string, std::less<>>;

// The texts of the "message" field, most reports first.
constexpr std::size_t kMessagesShown = 100;
// The text the plug-in's SetRepeat reports carry.
constexpr std::string_view kTickText = "Tick";

struct MessageOptions {
    std::string search;  // '': every text
    bool hideTicks = false;
};
MessageOptions ParseMessageOptions(const QueryParameters& parameters);
nlohmann::json MessagesAnswer(SqlConnection& db, const DashboardFilter& filter, const MessageOptions& options);

// Cohorts of machines by the day or the week (Monday to Sunday, UTC) they were first seen.
struct RetentionOptions {
    bool weeks = true;
};
RetentionOptions ParseRetentionOptions(const QueryParameters& parameters);
// today: the last day whose reports can have come.
nlohmann::json RetentionAnswer(SqlConnection& db, const DashboardFilter& filter, const RetentionOptions& options,
                               std::int64_t today);

// Two game versions side by side.
struct CompareOptions {
    std::string a;
    std::string b;
};
CompareOptions ParseCompareOptions(const QueryParameters& parameters);
nlohmann::json CompareAnswer(SqlConnection& db, const DashboardFilter& filter, const CompareOptions& options);

// Reports and machines per minute over the 60 minutes up to nowMs (the game's alone).
constexpr std::int64_t kLiveMinutes = 60;
nlohmann::json LiveAnswer(SqlConnection& db, const DashboardFilter& filter, std::int64_t nowMs);
