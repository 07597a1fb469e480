/*
 * Turns the roll-up tables into the dashboard's JSON answers. An answer for a range resolves its
 * filter to a Scope, reads plain counters from day_figures and machine sets per day, and adds its
 * results to the object that Range starts. Distinct machines can't be added up over days, since
 * one machine may play on several, so the sets are united first and counted afterwards. The
 * functions keep nothing between calls; what they read comes through the connection they are
 * given. NaturalLess gives versions, chapters and most facet labels their order.
 */
#include "DashboardQueries.h"

#include "RollupReads.h"

#include "rollup/DaySets.h"
#include "rollup/Folder.h"
#include "rollup/Facets.h"
#include "rollup/MachineSet.h"
#include "rollup/SessionLengths.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <string_view>

using nlohmann::json;

namespace {

// Texts that a report lacked are '' in the roll-ups.
std::string Label(std::string_view text)
{
    // Applied only as the JSON is written. Until then the text stays empty, which is what
    // ChaptersAnswer and Order test for to put the unknown value last.
    return text.empty() ? "unknown" : std::string(text);
}

// Seven labels for six bounds: bucket i runs from bound i - 1 to bound i, the first starts at 0
// and the last has no upper end. A change to one array needs the same change to the other.
constexpr std::array<std::string_view, 7> kSessionBuckets = {
    "under 5 min", "5 to 15 min", "15 to 30 min", "30 to 60 min", "1 to 2 h", "2 to 4 h", "4 h or more",
};
// In seconds, ascending: 300 is where "under 5 min" ends and "5 to 15 min" begins.
constexpr std::int64_t kSessionBounds[] = {300, 900, 1800, 3600, 7200, 14400};

}  // namespace

// Walks both texts at once, taking a run of digits as one unit and other bytes singly. The two
// positions drift apart when equal numbers are written at different lengths, as "01" and "1" are.
// Equal texts must give false, since std::sort needs a strict order.
bool NaturalLess(const std::string& a, const std::string& b)
{
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        // The cast matters: std::isdigit is undefined for negative values, which bytes outside
        // ASCII are where char is signed.
        const bool digitA = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
        const bool digitB = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
        if (digitA && digitB) {
            std::size_t endA = i;
            std::size_t endB = j;
            while (endA < a.size() && std::isdigit(static_cast<unsigned char>(a[endA]))) ++endA;
            while (endB < b.size() && std::isdigit(static_cast<unsigned char>(b[endB]))) ++endB;
            // Compare the runs as numbers, leading zeros aside.
            std::string_view runA(a.data() + i, endA - i);
            std::string_view runB(b.data() + j, endB - j);
            while (runA.size() > 1 && runA.front() == '0') runA.remove_prefix(1);
            while (runB.size() > 1 && runB.front() == '0') runB.remove_prefix(1);
            // Without leading zeros the run with more digits is the greater number, and runs of
            // equal length compare as text, so nothing is converted and long runs can't overflow.
            // For "1.9" and "1.10" the "1" and "." match, then "9" has one digit and "10" has two,
            // so 1.9 comes first.
            if (runA.size() != runB.size()) return runA.size() < runB.size();
            if (runA != runB) return runA < runB;
            // The same number in both: go on behind the whole runs, leading zeros included.
            i = endA;
            j = endB;
            continue;
        }
        // Numbers come before words: chapter 12 before "epilogue".
        if (digitA != digitB) return digitA;
        // Compared as unsigned, so that bytes outside ASCII come after the ASCII ones on every
        // platform.
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    // One text is used up, or both are. The one with less left comes first: "1.2" before "1.2.1".
    if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
    // Equal as numbers ("01" and "1"): still an order, the plain one.
    return a < b;
}

// Only reports and machines follow the range and the chosen version. The versions and the first
// and last day are those of the whole game, and the list of games is that of the whole store.
json SummaryAnswer(SqlConnection& db, const DashboardFilter& filter)
{
    const Scope scope = ScopeOf(db, filter);
    // A sum over no rows is NULL in SQL; coalesce makes it 0, so an empty range reads as an
    // integer.
    const auto reports = db.Query("SELECT coalesce(sum(reports), 0) FROM day_figures WHERE game = ? AND version_id = ? "
                                  "AND day BETWEEN ? AND ?",
                                  FiguresWhere(scope));
    std::vector<std::string> versions;
    for (const SqlRow& row : db.Query("SELECT version FROM versions WHERE game = ?", {filter.game})) {
        versions.push_back(AsText(row[0]).value_or(""));
    }
    // Sorted here because SQL's text order would put 1.10 before 1.9.
    std::sort(versions.begin(), versions.end(), NaturalLess);
    const auto span = db.Query("SELECT min(day), max(day) FROM day_figures WHERE game = ? AND version_id = ?",
                               {filter.game, kAllVersions});
    json answer = Range(filter);
    answer["reports"] = AsInteger(reports.at(0)[0]);
    answer["machines"] = UnionOf(db, scope.Sets(SetKind::Active)).Count();
    answer["versions"] = versions;
    std::vector<std::string> games;
    for (const SqlRow& row : db.Query("SELECT DISTINCT game FROM versions ORDER BY game")) {
        games.push_back(AsText(row[0]).value_or(""));
    }
    answer["games"] = games;
    // An aggregate without GROUP BY gives one row even when nothing matches, so at(0) holds for a
    // game without figures. Its min is NULL then, and both days are answered as null.
    const bool any = !IsNull(span.at(0)[0]);
    answer["first_day"] = any ? json(DayText(AsInteger(span.at(0)[0]))) : json(nullptr);
    answer["last_day"] = any ? json(DayText(AsInteger(span.at(0)[1]))) : json(nullptr);
    SayExactFrom(db, filter, answer);
    return answer;
}

// Gathers reports, distinct machines and new machines in maps keyed by day, then reads them out
// day by day. Returning machines are the remainder: 120 machines of which 30 are new leave 90.
json PlayersAnswer(SqlConnection& db, const DashboardFilter& filter)
{
    const Scope scope = ScopeOf(db, filter);
    std::map<std::int64_t, std::int64_t> reports;
    for (const SqlRow& row : db.Query(kFiguresOfRange, FiguresWhere(scope))) {
        reports[AsInteger(row[0])] = AsInteger(row[1]);
    }
    const auto machines = CountsByDay(db, scope.Sets(SetKind::Active));
    // New machines of the day (any version); of a version: those that played it that day,
    // counted when the day's members expired (their count is all that is left).
    std::map<std::int64_t, std::int64_t> fresh = CountsByDay(db, scope.Sets(SetKind::New));
    // For one version the new machines are an intersection: those active on the version that day
    // and also in the day's set of new machines of any version. With 40 active, 25 new and 10 in
    // both, the day gets 10. Where either set has no members left, the number from CountsByDay
    // stands.
    if (scope.version != kAllVersions) {
        std::map<std::int64_t, MachineSet> active;
        db.Each(kSetsOfRange, scope.Sets(SetKind::Active), [&](const SqlRow& row) {
            // Column 0 is the day and column 3 its members; a row whose members are null has
            // nothing to intersect and is passed over.
            if (!IsNull(row[3])) active[AsInteger(row[0])] = SetOf(row[3]);
        });
        db.Each(kSetsOfRange, scope.Sets(SetKind::New, kAllVersions), [&](const SqlRow& row) {
            const auto found = active.find(AsInteger(row[0]));
            if (found != active.end() && !IsNull(row[3])) {
                fresh[found->first] = static_cast<std::int64_t>(SetOf(row[3]).CountShared(found->second));
            }
        });
    }
    // A day without a row counts as 0.
    auto on = [](const std::map<std::int64_t, std::int64_t>& values, std::int64_t day) {
        const auto found = values.find(day);
        return found == values.end() ? std::int64_t{0} : found->second;
    };
    // Every day of the range, the quiet ones too, so that a chart's axis has no holes.
    json days = json::array();
    // Both ends belong to the range: day 100 to day 102 gives three entries.
    for (std::int64_t day = filter.fromDay; day <= filter.toDay; ++day) {
        days.push_back({{"day", DayText(day)},
                        {"machines", on(machines, day)},
                        {"new", on(fresh, day)},
                        {"returning", on(machines, day) - on(fresh, day)},
                        {"reports", on(reports, day)}});
    }
    json answer = Range(filter);
    answer["days"] = std::move(days);
    return answer;
}

// Unites the days of each chapter id first, then looks up the names and sorts by them. A machine
// that played three chapters counts in each of them, so the shares may add up to more than 1.
json ChaptersAnswer(SqlConnection& db, const DashboardFilter& filter)
{
    const Scope scope = ScopeOf(db, filter);
    // The whole that the shares are taken of. If it is 0 the shares are 0 too, instead of a
    // division by zero; with 120 machines, a chapter that 30 of them played gets 0.25.
    const auto players = UnionOf(db, scope.Sets(SetKind::Active)).Count();
    std::map<std::int64_t, DaySetsUnion> byChapter;
    db.Each(kSetsOfRange, scope.Sets(SetKind::Chapter),
            [&](const SqlRow& row) { byChapter[AsInteger(row[1])].Add(row[2], row[3]); });
    std::vector<std::pair<std::string, std::uint64_t>> counted;
    if (!byChapter.empty()) {
        // The query isn't limited to the game or the range; the lookup in byChapter drops the
        // chapters that have no sets there.
        for (const SqlRow& row : db.Query("SELECT id, chapter FROM chapters")) {
            const auto found = byChapter.find(AsInteger(row[0]));
            if (found != byChapter.end()) {
                counted.emplace_back(AsText(row[1]).value_or(""), found->second.United().Count());
            }
        }
    }
    // Numbers by value, then words; reports without a chapter ("unknown") last.
    std::sort(counted.begin(), counted.end(), [](const auto& a, const auto& b) {
        // Decides only when exactly one name is empty: the other goes first. Two empty names fall
        // through to NaturalLess, which gives false, as std::sort needs for equals.
        if (a.first.empty() != b.first.empty()) return b.first.empty();
        return NaturalLess(a.first, b.first);
    });
    json chapters = json::array();
    for (const auto& [chapter, machines] : counted) {
        // Shares of the machines of the range (those that sent a hash).
        const double share = players == 0 ? 0.0 : static_cast<double>(machines) / static_cast<double>(players);
        chapters.push_back({{"chapter", Label(chapter)}, {"machines", machines}, {"share", share}});
    }
    json answer = Range(filter);
    answer["chapters"] = std::move(chapters);
    SayExactFrom(db, filter, answer);
    return answer;
}

// Merges the lengths of all days into one distribution and reads the count, the median and the
// buckets from it, because the median of a range can't be derived from the medians of its days.
json SessionsAnswer(SqlConnection& db, const DashboardFilter& filter)
{
    const Scope scope = ScopeOf(db, filter);
    SessionLengths lengths;
    for (const SqlRow& row : db.Query(kFiguresOfRange, FiguresWhere(scope))) {
        lengths.Merge(SessionLengths::FromBytes(AsText(row[3]).value_or("")));
    }
    const std::int64_t sessions = lengths.Sessions();
    // Counted from the sets of session starts, not from the active ones, to match the sessions
    // they divide: 90 sessions by 30 machines give 3 per machine.
    const auto machines = static_cast<std::int64_t>(UnionOf(db, scope.Sets(SetKind::SessionStarts)).Count());
    json distribution = json::array();
    for (std::size_t i = 0; i < kSessionBuckets.size(); ++i) {
        // For i = 0 this gives 0 to 300 seconds, for i = 1 300 to 900. The last, i = 6, lies past
        // the six bounds and passes -1 for an open end from 14400 on.
        const std::int64_t from = i == 0 ? 0 : kSessionBounds[i - 1];
        const std::int64_t to = i < std::size(kSessionBounds) ? kSessionBounds[i] : -1;
        const std::int64_t count = lengths.Between(from, to);
        distribution.push_back({{"length", kSessionBuckets[i]},
                                {"sessions", count},
                                {"share", sessions == 0 ? 0.0 : static_cast<double>(count) / sessions}});
    }
    json answer = Range(filter);
    answer["sessions"] = sessions;
    answer["machines"] = machines;
    answer["sessions_per_machine"] = machines == 0 ? 0.0 : static_cast<double>(sessions) / machines;
    const auto median = lengths.MedianSeconds();
    // Null when there is no median, so that it can't be mistaken for sessions of 0 seconds.
    answer["median_seconds"] = median ? json(*median) : json(nullptr);
    answer["distribution"] = std::move(distribution);
    answer["gap_minutes"] = kSessionGapMs / 60000;
    SayExactFrom(db, filter, answer);
    return answer;
}

namespace {

// One value of a facet while it is ranked. Only locale_language fills detail: label then holds the
// locale and detail the language.
struct FacetEntry {
    std::string label;
    std::string detail;
    std::uint64_t machines = 0;
};

// The ten values with the most machines (an unknown value ranks too), then "other".
void KeepTopTen(std::vector<FacetEntry>& entries)
{
    // Ties go by label, since std::sort may leave equals in any order and the cut at ten would
    // then be arbitrary.
    std::sort(entries.begin(), entries.end(), [](const FacetEntry& a, const FacetEntry& b) {
        return a.machines != b.machines ? a.machines > b.machines : a.label < b.label;
    });
    if (entries.size() <= 10) return;
    // Adding the machines up relies on the values of a facet being disjoint. Of 13 values the
    // first ten stay, and a rest of 5, 4 and 2 machines becomes "other" with 11; ten or fewer are
    // left as they are.
    FacetEntry other{"other", "", 0};
    for (std::size_t i = 10; i < entries.size(); ++i) other.machines += entries[i].machines;
    entries.resize(10);
    entries.push_back(other);
}

// Runs on every facet just before it is written, so after KeepTopTen has made its "other" entry,
// which has to be moved behind larger and smaller values alike.
void Order(std::string_view facet, std::vector<FacetEntry>& entries)
{
    std::sort(entries.begin(), entries.end(), [facet](const FacetEntry& a, const FacetEntry& b) {
        if (facet == "memory") {
            auto rank = [](const FacetEntry& entry) {
                // A label that isn't among the buckets is not found, gets the rank of the end and
                // so goes last.
                return std::find(kMemoryBuckets.begin(), kMemoryBuckets.end(), entry.label) - kMemoryBuckets.begin();
            };
            return rank(a) < rank(b);
        }
        // Most machines first; "other" and "unknown" last.
        auto last = [](const FacetEntry& entry) { return entry.label.empty() || entry.label == "other"; };
        if (last(a) != last(b)) return last(b);
        if (a.machines != b.machines) return a.machines > b.machines;
        return NaturalLess(a.label, b.label);
    });
}

}  // namespace

// A facet's count may have two sources that are added: the kept members of the range intersected
// with the facet's sets, and stored daily counts for days whose members are gone. All shares
// divide by one total, so that total has to cover the same days as the counts.
json HardwareAnswer(SqlConnection& db, const DashboardFilter& filter)
{
    const Scope scope = ScopeOf(db, filter);
    const DayMachines range = UnionOf(db, scope.Sets(SetKind::Active));
    // The hardware of days whose members expired was kept for every version together: with
    // a version chosen, those days are left out.
    const bool older = scope.version == kAllVersions && range.older > 0;
    // Includes the expired days only if their stored facet counts are added below; otherwise the
    // shares would be taken of machines that no facet shows.
    const std::uint64_t total = older ? range.Count() : range.kept.Count();
    // Each facet value's blocks hold disjoint machines: their shares of the range add up.
    std::map<std::string, std::map<std::string, std::uint64_t>, std::less<>> counts;
    // The facet sets carry no day, so the intersection with the kept members is what limits them
    // to the range. With no kept members there is nothing to share, and the scan is skipped.
    if (range.kept.Count() > 0) {
        db.Each("SELECT facet, value, members FROM facet_sets WHERE game = ?", std::vector<SqlParam>{filter.game},
                [&](const SqlRow& row) {
                    const std::uint64_t shared = range.kept.CountShared(SetOf(row[2]));
                    if (shared > 0) counts[AsText(row[0]).value_or("")][AsText(row[1]).value_or("")] += shared;
                });
    }
    if (older) {
        db.Each("SELECT facet, value, sum(machines) FROM day_facets WHERE game = ? AND day BETWEEN ? AND ? "
                "GROUP BY facet, value",
                std::vector<SqlParam>{filter.game, filter.fromDay, filter.toDay}, [&](const SqlRow& row) {
                    counts[AsText(row[0]).value_or("")][AsText(row[1]).value_or("")] +=
                        static_cast<std::uint64_t>(AsInteger(row[2]));
                });
    }
    std::map<std::string, std::vector<FacetEntry>, std::less<>> facets;
    for (const auto& [facet, values] : counts) {
        auto& entries = facets[facet];
        for (const auto& [value, machines] : values) {
            if (facet == "locale_language") {
                // Without a separator the whole value is the locale, and the empty language is
                // later shown as "unknown".
                const auto cut = value.find(kFacetPartSeparator);
                entries.push_back(
                    {value.substr(0, cut), cut == std::string::npos ? "" : value.substr(cut + 1), machines});
            } else {
                entries.push_back({value, "", machines});
            }
        }
        // Only these two facets are cut to ten.
        if (facet == "processor_model" || facet == "resolution") KeepTopTen(entries);
    }
    // Game versions: the machines that played each in the range.
    auto& versions = facets["game_version"];
    // A machine that played two versions in the range counts for both, so unlike the other facets
    // these shares may add up to more than 1.
    for (const SqlRow& row : db.Query("SELECT id, version FROM versions WHERE game = ?", {filter.game})) {
        const std::int64_t id = AsInteger(row[0]);
        if (scope.version != kAllVersions && id != scope.version) continue;
        const DayMachines played = UnionOf(db, scope.Sets(SetKind::Active, id));
        // The same choice as for the total, so that a version's share compares like with like.
        const std::uint64_t machines = older ? played.Count() : played.kept.Count();
        if (machines > 0) versions.push_back({AsText(row[1]).value_or(""), "", machines});
    }
    json answer = Range(filter);
    answer["machines"] = total;
    json out = json::object();
    auto facetNames = std::vector<std::string_view>(kFacets.begin(), kFacets.end());
    facetNames.push_back("game_version");
    for (const std::string_view facet : facetNames) {
        // Creates an empty entry for a facet without counts, so every facet name is in the answer,
        // if need be with an empty list.
        auto& entries = facets[std::string(facet)];
        Order(facet, entries);
        json list = json::array();
        for (const FacetEntry& entry : entries) {
            const double share = static_cast<double>(entry.machines) / static_cast<double>(total);
            if (facet == "locale_language") {
                list.push_back({{"locale", Label(entry.label)},
                                {"language", Label(entry.detail)},
                                {"machines", entry.machines},
                                {"share", share}});
            } else {
                list.push_back({{"label", Label(entry.label)}, {"machines", entry.machines}, {"share", share}});
            }
        }
        out[std::string(facet)] = std::move(list);
    }
    answer["facets"] = std::move(out);
    SayExactFrom(db, filter, answer);
    return answer;
}

// Takes no filter, as the folding concerns the whole store. With nothing stored the progress is
// 1.0 rather than 0 divided by 0; 750 of 1000 ids give 0.75.
json StatusAnswer(SqlConnection& db)
{
    const FoldProgress progress = ReadProgress(db);
    const bool caughtUp = progress.folded >= progress.latest;
    return {{"folded_id", progress.folded},
            {"latest_id", progress.latest},
            {"caught_up", caughtUp},
            {"progress", progress.latest == 0 ? 1.0 : static_cast<double>(progress.folded) / progress.latest}};
}
