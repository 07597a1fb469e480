/*
 * Answers the dashboard's views of messages, retention, two versions compared, and the last
 * minutes. A Parse function checks the query parameters and throws FilterError; the matching
 * Answer function reads the figures and builds the JSON. Machines over several days or minutes are
 * counted by uniting sets, since adding the counts would take one machine for several.
 */
#include "ReleaseViews.h"

#include "DashboardQueries.h"
#include "RollupReads.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>

using nlohmann::json;

namespace {

// A missing parameter and an empty one give the same result, which the Parse functions take as the
// default.
std::string Parameter(const QueryParameters& parameters, std::string_view name)
{
    const auto found = parameters.find(name);
    return found == parameters.end() ? std::string() : found->second;
}

double Share(std::uint64_t part, std::uint64_t whole)
{
    // A whole of 0 gives 0 and so avoids a NaN, which JSON cannot hold.
    return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

// A LIKE pattern that matches the text anywhere, its own % and _ taken as they are.
std::string Containing(const std::string& text)
{
    std::string pattern = "%";
    for (const char c : text) {
        // The backslash is escaped too, being the ESCAPE character of the query: the text 50%
        // becomes the pattern %50\%%.
        if (c == '%' || c == '_' || c == '\\') pattern += '\\';
        pattern += c;
    }
    return pattern + "%";
}

std::string MinuteText(std::int64_t minute)
{
    // Splits a count of minutes since 1970 into a day and the minutes within it. With 1440 minutes
    // to a day, minute 1500 is day 1 with 60 left over, shown as T01:00Z.
    const std::int64_t day = minute * kLiveMinuteMs / kDayMs;
    const std::int64_t inDay = minute - day * (kDayMs / kLiveMinuteMs);
    char text[32];
    std::snprintf(text, sizeof text, "%sT%02d:%02dZ", DayText(day).c_str(), static_cast<int>(inDay / 60),
                  static_cast<int>(inDay % 60));
    return text;
}

}  // namespace

MessageOptions ParseMessageOptions(const QueryParameters& parameters)
{
    MessageOptions options;
    options.search = Parameter(parameters, "search");
    // The limit is in bytes. An empty search passes and means no filter on the text.
    if (options.search.size() > 200 || !IsPlainText(options.search)) {
        throw FilterError("search expects a text of at most 200 bytes");
    }
    const std::string ticks = Parameter(parameters, "hide_ticks");
    if (ticks != "" && ticks != "0" && ticks != "1") throw FilterError("hide_ticks expects 1 or 0");
    options.hideTicks = ticks == "1";
    return options;
}

json MessagesAnswer(SqlConnection& db, const DashboardFilter& filter, const MessageOptions& options)
{
    const Scope scope = ScopeOf(db, filter);
    // Both queries below share this condition, so the total and the list apply the same filters.
    // Each placeholder added to it needs its parameter appended at the same point, as they are
    // matched by position.
    std::string where = "FROM message_days d JOIN messages m ON m.game = d.game AND m.id = d.message_id "
                        "WHERE d.game = ? AND d.version_id = ? AND d.day BETWEEN ? AND ?";
    std::vector<SqlParam> params = FiguresWhere(scope);
    const std::string pattern = Containing(options.search);
    if (!options.search.empty()) {
        where += " AND lower(m.text) LIKE lower(?) ESCAPE '\\'";
        params.emplace_back(pattern);
    }
    if (options.hideTicks) {
        where += " AND m.text <> ?";
        params.emplace_back(kTickText);
    }
    // Counts the texts before the LIMIT parameter joins params, as this query has no placeholder
    // for it. The total therefore covers matches beyond the kMessagesShown listed.
    const std::int64_t texts = AsInteger(db.Query("SELECT count(DISTINCT d.message_id) " + where, params).at(0)[0]);
    params.emplace_back(static_cast<std::int64_t>(kMessagesShown));
    struct Shown {
        std::int64_t id;
        std::string text;
        std::int64_t reports;
        std::int64_t firstDay;
        std::int64_t lastDay;
    };
    std::vector<Shown> shown;
    // A text has a row for each day it was reported, so reports are summed over the range. Its
    // first and last day come from messages instead, and can lie outside the range. min(m.text)
    // just satisfies the GROUP BY: a message id has one text.
    for (const SqlRow& row :
         db.Query("SELECT d.message_id, min(m.text), sum(d.reports), min(m.first_day), min(m.last_day) " + where
                      + " GROUP BY d.message_id ORDER BY sum(d.reports) DESC, min(m.first_day), d.message_id LIMIT ?",
                  params)) {
        shown.push_back(
            {AsInteger(row[0]), AsText(row[1]).value_or(""), AsInteger(row[2]), AsInteger(row[3]), AsInteger(row[4])});
    }
    // The machines of each text shown: its day sets united.
    std::map<std::int64_t, DaySetsUnion> sets;
    // Makes an empty union for each text shown; the callback below skips ids without one, so the
    // sets of unlisted texts are not gathered.
    for (const Shown& message : shown) sets[message.id];
    db.Each(kSetsOfRange, scope.Sets(SetKind::Message), [&sets](const SqlRow& row) {
        const auto found = sets.find(AsInteger(row[1]));
        if (found != sets.end()) found->second.Add(row[2], row[3]);
    });
    json list = json::array();
    for (const Shown& message : shown) {
        // A text is new when its first day is not before the range: with a range from May 1, one
        // first seen on April 30 is not.
        list.push_back({{"text", message.text},
                        {"reports", message.reports},
                        {"machines", sets[message.id].United().Count()},
                        {"first_seen", DayText(message.firstDay)},
                        {"last_seen", DayText(message.lastDay)},
                        {"new", message.firstDay >= filter.fromDay}});
    }
    json answer = Range(filter);
    answer["search"] = options.search;
    answer["hide_ticks"] = options.hideTicks;
    answer["texts"] = texts;
    answer["messages"] = std::move(list);
    SayExactFrom(db, filter, answer);
    return answer;
}

RetentionOptions ParseRetentionOptions(const QueryParameters& parameters)
{
    const std::string cohort = Parameter(parameters, "cohort");
    if (cohort != "" && cohort != "week" && cohort != "day") throw FilterError("cohort expects week or day");
    // No parameter means weeks, as "week" does.
    return RetentionOptions{cohort != "day"};
}

json RetentionAnswer(SqlConnection& db, const DashboardFilter& filter, const RetentionOptions& options,
                     std::int64_t today)
{
    // The 30 in lastReturn below must stay the largest of these, or the active sets needed for a
    // longer return would not be loaded.
    constexpr std::int64_t kReturnDays[] = {1, 7, 30};
    // Every version: a machine's first day is its first report in the game, whatever version.
    // A day whose members expired keeps its count of new machines; who of them came back
    // is no longer known (nullopt).
    std::map<std::int64_t, std::pair<std::uint64_t, std::optional<MachineSet>>> fresh;
    std::map<std::int64_t, std::optional<MachineSet>> active;
    auto setOf = [](const SqlRow& row) {
        return IsNull(row[3]) ? std::nullopt : std::optional<MachineSet>(SetOf(row[3]));
    };
    // The parameters follow the placeholders of kSetsOfRange: game, kind, version, first day, last
    // day. Its rows give the day, the item, the count and the members.
    const std::vector<SqlParam> newSets = {filter.game, static_cast<std::int64_t>(SetKind::New), kAllVersions,
                                           filter.fromDay, filter.toDay};
    db.Each(kSetsOfRange, newSets, [&](const SqlRow& row) {
        fresh[AsInteger(row[0])] = {static_cast<std::uint64_t>(AsInteger(row[2])), setOf(row)};
    });
    // Active sets are needed from the day after the first cohort day to 30 days after the last,
    // but not past today. For days 100 to 110 with today at 120, that is 101 to 120.
    const std::int64_t lastReturn = std::min(filter.toDay + 30, today);
    if (!fresh.empty() && lastReturn > filter.fromDay) {
        const std::vector<SqlParam> activeSets = {filter.game, static_cast<std::int64_t>(SetKind::Active), kAllVersions,
                                                  filter.fromDay + 1, lastReturn};
        db.Each(kSetsOfRange, activeSets, [&](const SqlRow& row) { active[AsInteger(row[0])] = setOf(row); });
    }
    // Day 0 of 1970 was a Thursday: Monday is 3 days later.
    auto cohortOf = [&options](std::int64_t day) { return options.weeks ? day - (((day - 4) % 7) + 7) % 7 : day; };
    json cohorts = json::array();
    const std::int64_t step = options.weeks ? 7 : 1;
    // Weeks start on Monday but are cut to the range. For days 6 to 12, cohortOf(6) is 4, so the
    // first cohort covers 6 to 10 and the second, from 11, covers 11 and 12.
    for (std::int64_t start = cohortOf(filter.fromDay); start <= filter.toDay; start += step) {
        const std::int64_t first = std::max(start, filter.fromDay);
        const std::int64_t last = std::min(start + step - 1, filter.toDay);
        std::uint64_t size = 0;
        std::uint64_t returned[std::size(kReturnDays)] = {};
        bool lost[std::size(kReturnDays)] = {};
        for (std::int64_t day = first; day <= last; ++day) {
            const auto found = fresh.find(day);
            if (found == fresh.end()) continue;
            const auto& [count, members] = found->second;
            size += count;
            for (std::size_t i = 0; i < std::size(kReturnDays); ++i) {
                // Counts a return on exactly the Nth day after the machine's own first day, not on
                // a day up to it. A day without an active set adds nothing.
                const auto back = active.find(day + kReturnDays[i]);
                if (back == active.end()) continue;
                if (!members || !back->second) {
                    // One day without members spoils this figure for the whole cohort, since a sum
                    // of the other days would be too low. The other return days are judged on
                    // their own.
                    lost[i] = true;
                } else {
                    // A machine is new on one day, so the sums over the cohort's days do not count
                    // it twice.
                    returned[i] += members->CountShared(*back->second);
                }
            }
        }
        json entry = {{"cohort", DayText(first)}, {"last_day", DayText(last)}, {"machines", size}};
        // For a cohort whose last day is 100, with today at 107, day_1 and day_7 are due, while
        // day_30 stays null until day 130.
        for (std::size_t i = 0; i < std::size(kReturnDays); ++i) {
            const std::string key = "day_" + std::to_string(kReturnDays[i]);
            // Not yet (null) until the day N after the cohort's last day has come; then known
            // while its members are kept, and no longer once the retention window let them go.
            if (last + kReturnDays[i] > today) {
                entry[key] = nullptr;
            } else if (lost[i]) {
                entry[key] = "expired";
            } else {
                entry[key] = {{"machines", returned[i]}, {"share", Share(returned[i], size)}};
            }
        }
        cohorts.push_back(std::move(entry));
    }
    json answer = Range(filter);
    // The figures are read for kAllVersions, so a version in the filter has no effect and is not
    // repeated in the answer.
    answer["version"] = nullptr;
    answer["cohort"] = options.weeks ? "week" : "day";
    answer["cohorts"] = std::move(cohorts);
    SayExactFrom(db, filter, answer);
    return answer;
}

CompareOptions ParseCompareOptions(const QueryParameters& parameters)
{
    CompareOptions options{Parameter(parameters, "a"), Parameter(parameters, "b")};
    // Checks length and plain text; whether the game has such a version is not asked here.
    for (const std::string* version : {&options.a, &options.b}) {
        if (version->size() > 200 || !IsPlainText(*version)) throw FilterError("a and b expect game version texts");
    }
    return options;
}

json CompareAnswer(SqlConnection& db, const DashboardFilter& filter, const CompareOptions& options)
{
    json sides = json::array();
    std::vector<std::map<std::string, std::uint64_t>> funnels;
    // Collects the chapters of both sides, so one that a single version reached still gets a row.
    // The comparison is a function pointer and must be passed in: a default one would be null.
    std::set<std::string, decltype(&NaturalLess)> chapters(&NaturalLess);
    for (const std::string& version : {options.a, options.b}) {
        // Only the version differs between the copies, so both sides cover the same game and days.
        DashboardFilter one = filter;
        one.version = version;
        const json funnel = ChaptersAnswer(db, one);
        const json sessions = SessionsAnswer(db, one);
        // This reference is used up before the next turn, whose emplace_back may move the vector's
        // elements.
        auto& counts = funnels.emplace_back();
        for (const json& chapter : funnel["chapters"]) {
            counts[chapter["chapter"].get<std::string>()] = chapter["machines"].get<std::uint64_t>();
            chapters.insert(chapter["chapter"].get<std::string>());
        }
        sides.push_back({{"version", version},
                         {"machines", UnionOf(db, ScopeOf(db, one).Sets(SetKind::Active)).Count()},
                         {"sessions", sessions["sessions"]},
                         {"median_seconds", sessions["median_seconds"]},
                         {"distribution", sessions["distribution"]}});
    }
    // Chapters in chapter order, "unknown" last; the drop from the chapter before, per side.
    std::vector<std::string> order(chapters.begin(), chapters.end());
    // Stable, so the other chapters keep the order the set gave them.
    std::stable_partition(order.begin(), order.end(), [](const std::string& c) { return c != "unknown"; });
    json rows = json::array();
    // The last count per side, empty at first, so the first chapter has a null drop.
    std::vector<std::optional<std::uint64_t>> before(2);
    for (const std::string& chapter : order) {
        json row = {{"chapter", chapter}};
        for (std::size_t side = 0; side < 2; ++side) {
            const auto found = funnels[side].find(chapter);
            // A chapter the side lacks counts as 0 machines: its drop is 1 after a count above 0,
            // and the next chapter's drop is null because there is nothing to divide by.
            const std::uint64_t machines = found == funnels[side].end() ? 0 : found->second;
            const std::uint64_t total = sides[side]["machines"].get<std::uint64_t>();
            json drop = nullptr;
            if (before[side] && *before[side] > 0 && chapter != "unknown") {
                // From 200 machines to 150 the drop is 1 - 150/200 = 0.25; it is negative when
                // more machines reached this chapter than the one before. The share is taken of
                // the side's active machines instead.
                drop = 1.0 - static_cast<double>(machines) / static_cast<double>(*before[side]);
            }
            row[side == 0 ? "a" : "b"] = {{"machines", machines}, {"share", Share(machines, total)}, {"drop", drop}};
            if (chapter != "unknown") before[side] = machines;
        }
        rows.push_back(std::move(row));
    }
    json answer = Range(filter);
    answer["version"] = nullptr;
    answer["a"] = sides[0];
    answer["b"] = sides[1];
    answer["chapters"] = std::move(rows);
    SayExactFrom(db, filter, answer);
    return answer;
}

json LiveAnswer(SqlConnection& db, const DashboardFilter& filter, std::int64_t nowMs)
{
    const std::int64_t last = nowMs / kLiveMinuteMs;
    // Both ends count, hence the + 1: if kLiveMinutes were 60 and last 1000, first would be 941.
    // The last minute is the one still running.
    const std::int64_t first = last - kLiveMinutes + 1;
    std::map<std::int64_t, std::pair<std::int64_t, MachineSet>> minutes;
    db.Each("SELECT minute, reports, members FROM minute_figures WHERE game = ? AND minute BETWEEN ? AND ?",
            std::vector<SqlParam>{filter.game, first, last}, [&minutes](const SqlRow& row) {
                minutes[AsInteger(row[0])] = {AsInteger(row[1]), SetOf(row[2])};
            });
    json list = json::array();
    std::int64_t reports = 0;
    MachineSet machines;
    // Goes through the minutes rather than the rows, so a minute without reports appears with
    // zeros and the list has no gaps.
    for (std::int64_t minute = first; minute <= last; ++minute) {
        const auto found = minutes.find(minute);
        const std::int64_t count = found == minutes.end() ? 0 : found->second.first;
        const std::uint64_t distinct = found == minutes.end() ? 0 : found->second.second.Count();
        // The union gives the total at the end: a machine seen in five minutes counts in each of
        // them, but once in the total.
        if (found != minutes.end()) machines |= found->second.second;
        reports += count;
        list.push_back({{"minute", MinuteText(minute)}, {"reports", count}, {"machines", distinct}});
    }
    return {{"game", filter.game}, {"minutes", std::move(list)}, {"reports", reports}, {"machines", machines.Count()}};
}
