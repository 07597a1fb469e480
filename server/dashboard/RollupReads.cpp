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
    if (!filter.version) return {filter, kAllVersions};
    const auto found =
        db.Query("SELECT id FROM versions WHERE game = ? AND version = ?", {filter.game, *filter.version});
    return {filter, found.empty() ? -1 : AsInteger(found[0][0])};
}

MachineSet SetOf(const SqlValue& members)
{
    return IsNull(members) ? MachineSet() : MachineSet::FromBytes(AsText(members).value_or(""));
}

MachineSet UnionOf(SqlConnection& db, const std::vector<SqlParam>& where)
{
    std::vector<MachineSet> sets;
    db.Each(kSetsOfRange, where, [&sets](const SqlRow& row) { sets.push_back(SetOf(row[3])); });
    return MachineSet::Union(sets);
}

std::map<std::int64_t, std::int64_t> CountsByDay(SqlConnection& db, const std::vector<SqlParam>& where)
{
    std::map<std::int64_t, std::int64_t> counts;
    for (const SqlRow& row : db.Query("SELECT day, machines FROM day_sets "
                                      "WHERE game = ? AND kind = ? AND version_id = ? AND day BETWEEN ? AND ?",
                                      where)) {
        counts[AsInteger(row[0])] = AsInteger(row[1]);
    }
    return counts;
}

std::vector<SqlParam> FiguresWhere(const Scope& scope)
{
    return {scope.filter.game, scope.version, scope.filter.fromDay, scope.filter.toDay};
}
