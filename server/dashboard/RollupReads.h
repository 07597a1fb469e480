#pragma once
// What the dashboard's answers share when they read the roll-ups: the range an answer
// repeats, the scope of game, days and version it reads, and the day sets it unites.
#include "Filter.h"
#include "rollup/DaySets.h"
#include "rollup/MachineSet.h"
#include "storage/SqlConnection.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

// "game", "from", "to", "version" of the answer.
nlohmann::json Range(const DashboardFilter& filter);

// What an answer reads: the game, the range, and the roll-ups' number of the version
// asked for (kAllVersions for every version; -1, which no roll-up has, for a version
// never seen).
struct Scope {
    const DashboardFilter& filter;
    std::int64_t version;

    // Parameters game, kind, version, first and last day, for "WHERE game = ? AND kind = ? AND
    // version_id = ? AND day BETWEEN ? AND ?".
    std::vector<SqlParam> Sets(SetKind kind, std::int64_t ofVersion) const
    {
        return {filter.game, static_cast<std::int64_t>(kind), ofVersion, filter.fromDay, filter.toDay};
    }
    std::vector<SqlParam> Sets(SetKind kind) const { return Sets(kind, version); }
};

Scope ScopeOf(SqlConnection& db, const DashboardFilter& filter);

// The sets of one kind and version over days: day, item, machines, members.
constexpr const char* kSetsOfRange = "SELECT day, item, machines, members FROM day_sets "
                                     "WHERE game = ? AND kind = ? AND version_id = ? AND day BETWEEN ? AND ?";

MachineSet SetOf(const SqlValue& members);

// The machines of several days' sets. A day older than the retention window keeps its
// count but not its members (privacy/Expiry.h): there a machine counts once per day.
struct DayMachines {
    MachineSet kept;  // the machines of the days still kept, united
    std::uint64_t older = 0;  // the counts of the days before them, added up

    std::uint64_t Count() const { return kept.Count() + older; }
};

// Days' sets (machines, members) gathered, then united at once.
class DaySetsUnion {
public:
    void Add(const SqlValue& machines, const SqlValue& members);
    DayMachines United() const;

private:
    std::vector<MachineSet> sets_;
    std::uint64_t older_ = 0;
};

// The machines of the days' sets of one kind and version.
DayMachines UnionOf(SqlConnection& db, const std::vector<SqlParam>& where);

// The first day whose sets of machines are kept, when the answer's range reaches back
// before it into days with numbers: its counts of machines count once per day there.
std::optional<std::int64_t> ExactFrom(SqlConnection& db, const DashboardFilter& filter);
// Adds "exact_from" to an answer when ExactFrom says so.
void SayExactFrom(SqlConnection& db, const DashboardFilter& filter, nlohmann::json& answer);

// Per day: the count of the day's set of one kind and version.
std::map<std::int64_t, std::int64_t> CountsByDay(SqlConnection& db, const std::vector<SqlParam>& where);

constexpr const char* kFiguresOfRange = "SELECT day, reports, sessions, session_lengths FROM day_figures "
                                        "WHERE game = ? AND version_id = ? AND day BETWEEN ? AND ?";

std::vector<SqlParam> FiguresWhere(const Scope& scope);
