/*
 * Turns a dashboard filter into query parameters and reads the stored per-day machine sets with
 * them. ScopeOf first resolves the version text to its number, which the set and figure queries
 * then take. Days with stored members are united so that a machine counts once, while days with
 * only a count are added up. ExactFrom tells from which day on the first way holds.
 */
#include "RollupReads.h"

using nlohmann::json;

nlohmann::json Range(const DashboardFilter& filter)
{
    return {{"game", filter.game},
            {"from", DayText(filter.fromDay)},
            {"to", DayText(filter.toDay)},
            {"version", filter.version ? json(*filter.version) : json(nullptr)}};
}

Scope ScopeOf(SqlConnection& db, const DashboardFilter& filter)
{
    // Scope keeps a reference to the filter, so the filter must outlive it.
    if (!filter.version) return {filter, kAllVersions};
    const auto found =
        db.Query("SELECT id FROM versions WHERE game = ? AND version = ?", {filter.game, *filter.version});
    return {filter, found.empty() ? -1 : AsInteger(found[0][0])};
}

MachineSet SetOf(const SqlValue& members)
{
    return IsNull(members) ? MachineSet() : MachineSet::FromBytes(AsText(members).value_or(""));
}

void DaySetsUnion::Add(const SqlValue& machines, const SqlValue& members)
{
    // Counts of 5 and 7 without members add 12, even if some machines came on both days.
    if (IsNull(members)) {
        older_ += static_cast<std::uint64_t>(AsInteger(machines));
    } else {
        sets_.push_back(SetOf(members));
    }
}

DayMachines DaySetsUnion::United() const
{
    return {MachineSet::Union(sets_), older_};
}

DayMachines UnionOf(SqlConnection& db, const std::vector<SqlParam>& where)
{
    DaySetsUnion sets;
    db.Each(kSetsOfRange, where, [&sets](const SqlRow& row) { sets.Add(row[2], row[3]); });
    return sets.United();
}

std::optional<std::int64_t> ExactFrom(SqlConnection& db, const DashboardFilter& filter)
{
    const std::int64_t keptFrom = AsInteger(db.Query("SELECT kept_from FROM expiry_state").at(0).at(0));
    if (filter.fromDay >= keptFrom) return std::nullopt;
    // Asked over every version, whatever the filter's version. With no rows, min still returns one
    // row, holding NULL.
    const auto first =
        db.Query("SELECT min(day) FROM day_figures WHERE game = ? AND version_id = ?", {filter.game, kAllVersions});
    // With kept_from 100 and a range from day 90, a first day of 95 gives 100, but a first day of
    // 100 gives nothing.
    if (IsNull(first.at(0).at(0)) || AsInteger(first[0][0]) >= keptFrom) return std::nullopt;
    return keptFrom;
}

void SayExactFrom(SqlConnection& db, const DashboardFilter& filter, nlohmann::json& answer)
{
    if (const auto day = ExactFrom(db, filter)) answer["exact_from"] = DayText(*day);
}

std::map<std::int64_t, std::int64_t> CountsByDay(SqlConnection& db, const std::vector<SqlParam>& where)
{
    std::map<std::int64_t, std::int64_t> counts;
    for (const SqlRow& row : db.Query("SELECT day, machines FROM day_sets "
                                      "WHERE game = ? AND kind = ? AND version_id = ? AND day BETWEEN ? AND ?",
                                      where)) {
        // A day without a row is missing from the map, not zero; of several rows for one day the
        // last read stays.
        counts[AsInteger(row[0])] = AsInteger(row[1]);
    }
    return counts;
}

std::vector<SqlParam> FiguresWhere(const Scope& scope)
{
    return {scope.filter.game, scope.version, scope.filter.fromDay, scope.filter.toDay};
}
