#include "DashboardQueries.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <string_view>

using nlohmann::json;

namespace {

// " AND <column> = ?" when the filter names a version, and the parameters of a range.
struct Where {
    std::string sql;
    std::vector<SqlParam> params;
};

Where DaysAndVersion(const DashboardFilter& filter, std::string_view dayColumn, std::string_view versionColumn)
{
    Where where{std::string(dayColumn) + " BETWEEN ? AND ?", {filter.fromDay, filter.toDay}};
    if (filter.version) {
        where.sql += " AND " + std::string(versionColumn) + " = ?";
        where.params.emplace_back(*filter.version);
    }
    return where;
}

json Range(const DashboardFilter& filter)
{
    return {{"from", DayText(filter.fromDay)},
            {"to", DayText(filter.toDay)},
            {"version", filter.version ? json(*filter.version) : json(nullptr)}};
}

// Texts that a report lacked are '' in the roll-ups.
std::string Label(const SqlValue& value)
{
    const std::string text = AsText(value).value_or("");
    return text.empty() ? "unknown" : text;
}

constexpr std::array<std::string_view, 7> kSessionBuckets = {
    "under 5 min", "5 to 15 min", "15 to 30 min", "30 to 60 min", "1 to 2 h", "2 to 4 h", "4 h or more",
};

constexpr std::array<std::string_view, 8> kMemoryBuckets = {
    "up to 2 GiB", "2 to 4 GiB", "4 to 8 GiB", "8 to 16 GiB", "16 to 32 GiB", "32 to 64 GiB", "over 64 GiB", "unknown",
};

// The machines' facets: one row per facet and value, over each machine of the range with
// the facts of its latest report; game versions: the machines that played each.
constexpr const char* kHardwareSql = R"sql(
WITH latest AS MATERIALIZED (
    SELECT os_name, os_bits, processor, processor_maker, memory_bytes, screen_width, screen_height, windowed, locale,
           language
    FROM machines
    WHERE id IN (SELECT machine_id FROM machine_days WHERE @WHERE@)),
facets AS (
    SELECT 'windows' AS facet, coalesce(os_name, '') AS label, '' AS detail, count(*) AS machines
    FROM latest GROUP BY 2
    UNION ALL
    SELECT 'bits', CASE WHEN os_bits IS NULL THEN '' ELSE CAST(os_bits AS TEXT) || '-bit' END, '', count(*)
    FROM latest GROUP BY 2
    UNION ALL
    SELECT 'processor_maker', coalesce(processor_maker, ''), '', count(*)
    FROM latest GROUP BY 2
    UNION ALL
    SELECT 'processor_model', CASE WHEN r <= 10 THEN label ELSE 'other' END, '', sum(n)
    FROM (SELECT label, n, row_number() OVER (ORDER BY n DESC, label) AS r
          FROM (SELECT coalesce(processor, '') AS label, count(*) AS n FROM latest GROUP BY 1) models) ranked
    GROUP BY 2
    UNION ALL
    SELECT 'memory',
           CASE WHEN memory_bytes IS NULL THEN ''
                WHEN memory_bytes <= 2147483648 THEN 'up to 2 GiB'
                WHEN memory_bytes <= 4294967296 THEN '2 to 4 GiB'
                WHEN memory_bytes <= 8589934592 THEN '4 to 8 GiB'
                WHEN memory_bytes <= 17179869184 THEN '8 to 16 GiB'
                WHEN memory_bytes <= 34359738368 THEN '16 to 32 GiB'
                WHEN memory_bytes <= 68719476736 THEN '32 to 64 GiB'
                ELSE 'over 64 GiB' END, '', count(*)
    FROM latest GROUP BY 2
    UNION ALL
    SELECT 'resolution', CASE WHEN r <= 10 THEN label ELSE 'other' END, '', sum(n)
    FROM (SELECT label, n, row_number() OVER (ORDER BY n DESC, label) AS r
          FROM (SELECT CASE WHEN screen_width IS NULL OR screen_height IS NULL THEN ''
                            ELSE CAST(screen_width AS TEXT) || 'x' || CAST(screen_height AS TEXT) END AS label,
                       count(*) AS n
                FROM latest GROUP BY 1) resolutions) ranked
    GROUP BY 2
    UNION ALL
    SELECT 'display', CASE windowed WHEN 1 THEN 'windowed' WHEN 0 THEN 'full screen' ELSE '' END, '', count(*)
    FROM latest GROUP BY 2
    UNION ALL
    SELECT 'locale_language', coalesce(locale, ''), coalesce(language, ''), count(*)
    FROM latest GROUP BY 2, 3
    UNION ALL
    SELECT 'game_version', game_version, '', count(DISTINCT machine_id)
    FROM machine_days WHERE machine_id <> 0 AND @WHERE@ GROUP BY 2)
SELECT facet, label, detail, machines, CAST(machines AS DOUBLE PRECISION) / (SELECT count(*) FROM latest) AS share
FROM facets
UNION ALL
SELECT 'machines', '', '', (SELECT count(*) FROM latest), 1
)sql";

constexpr std::array<std::string_view, 9> kFacets = {
    "windows",    "bits",    "processor_maker", "processor_model", "memory",
    "resolution", "display", "locale_language", "game_version",
};

std::string Replace(std::string text, std::string_view mark, const std::string& with)
{
    text.replace(text.find(mark), mark.size(), with);
    return text;
}

}  // namespace

bool NaturalLess(const std::string& a, const std::string& b)
{
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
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
            if (runA.size() != runB.size()) return runA.size() < runB.size();
            if (runA != runB) return runA < runB;
            i = endA;
            j = endB;
            continue;
        }
        // Numbers come before words: chapter 12 before "epilogue".
        if (digitA != digitB) return digitA;
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
    // Equal as numbers ("01" and "1"): still an order, the plain one.
    return a < b;
}

json SummaryAnswer(SqlConnection& db, const DashboardFilter& filter)
{
    const Where where = DaysAndVersion(filter, "day", "game_version");
    const auto totals = db.Query("SELECT coalesce(sum(reports), 0), "
                                 "count(DISTINCT CASE WHEN machine_id <> 0 THEN machine_id END) "
                                 "FROM machine_days WHERE "
                                     + where.sql,
                                 where.params);
    std::vector<std::string> versions;
    for (const SqlRow& row : db.Query("SELECT DISTINCT game_version FROM machine_days")) {
        versions.push_back(AsText(row[0]).value_or(""));
    }
    std::sort(versions.begin(), versions.end(), NaturalLess);
    const auto span = db.Query("SELECT min(day), max(day) FROM machine_days");
    json answer = Range(filter);
    answer["reports"] = AsInteger(totals.at(0)[0]);
    answer["machines"] = AsInteger(totals.at(0)[1]);
    answer["versions"] = versions;
    const bool any = !std::holds_alternative<std::monostate>(span.at(0)[0]);
    answer["first_day"] = any ? json(DayText(AsInteger(span.at(0)[0]))) : json(nullptr);
    answer["last_day"] = any ? json(DayText(AsInteger(span.at(0)[1]))) : json(nullptr);
    return answer;
}

json PlayersAnswer(SqlConnection& db, const DashboardFilter& filter)
{
    const Where where = DaysAndVersion(filter, "md.day", "md.game_version");
    const auto rows = db.Query(
        "SELECT day, machines, fresh, machines - fresh, reports FROM ("
        "SELECT md.day AS day, count(DISTINCT CASE WHEN md.machine_id <> 0 THEN md.machine_id END) AS machines, "
        "count(DISTINCT CASE WHEN m.first_day = md.day THEN md.machine_id END) AS fresh, "
        "sum(md.reports) AS reports "
        "FROM machine_days md LEFT JOIN machines m ON m.id = md.machine_id WHERE "
            + where.sql + " GROUP BY md.day) days",
        where.params);
    std::map<std::int64_t, const SqlRow*> byDay;
    for (const SqlRow& row : rows) byDay[AsInteger(row[0])] = &row;
    // Every day of the range, the quiet ones too, so that a chart's axis has no holes.
    json days = json::array();
    for (std::int64_t day = filter.fromDay; day <= filter.toDay; ++day) {
        const auto found = byDay.find(day);
        auto value = [&](std::size_t column) {
            return found == byDay.end() ? std::int64_t{0} : AsInteger((*found->second)[column]);
        };
        days.push_back({{"day", DayText(day)},
                        {"machines", value(1)},
                        {"new", value(2)},
                        {"returning", value(3)},
                        {"reports", value(4)}});
    }
    json answer = Range(filter);
    answer["days"] = std::move(days);
    return answer;
}

json ChaptersAnswer(SqlConnection& db, const DashboardFilter& filter)
{
    const Where where = DaysAndVersion(filter, "day", "game_version");
    std::vector<SqlParam> params = where.params;
    params.insert(params.end(), where.params.begin(), where.params.end());
    // Shares of the machines of the range (those that sent a hash).
    auto rows = db.Query("WITH players AS (SELECT count(DISTINCT machine_id) AS n FROM machine_days "
                         "WHERE machine_id <> 0 AND "
                             + where.sql
                             + ") "
                               "SELECT c.chapter, counted.machines, "
                               "CAST(counted.machines AS DOUBLE PRECISION) / (SELECT n FROM players) "
                               "FROM (SELECT chapter_id, count(DISTINCT machine_id) AS machines FROM chapter_days "
                               "WHERE "
                             + where.sql + " GROUP BY chapter_id) counted JOIN chapters c ON c.id = counted.chapter_id",
                         params);
    // Numbers by value, then words; reports without a chapter ("unknown") last.
    std::sort(rows.begin(), rows.end(), [](const SqlRow& a, const SqlRow& b) {
        const std::string first = AsText(a[0]).value_or("");
        const std::string second = AsText(b[0]).value_or("");
        if (first.empty() != second.empty()) return second.empty();
        return NaturalLess(first, second);
    });
    json chapters = json::array();
    for (const SqlRow& row : rows) {
        chapters.push_back({{"chapter", Label(row[0])}, {"machines", AsInteger(row[1])}, {"share", AsNumber(row[2])}});
    }
    json answer = Range(filter);
    answer["chapters"] = std::move(chapters);
    return answer;
}

json SessionsAnswer(SqlConnection& db, const DashboardFilter& filter)
{
    std::vector<SqlParam> params = {filter.FromMs(), filter.ToMs()};
    std::string where = "start_at BETWEEN ? AND ?";
    if (filter.version) {
        where += " AND game_version = ?";
        params.emplace_back(*filter.version);
    }
    const std::string lengths = "SELECT end_at - start_at AS length, machine_id FROM sessions WHERE " + where;
    std::string sums;
    const std::int64_t bounds[] = {300000, 900000, 1800000, 3600000, 7200000, 14400000};
    for (std::size_t i = 0; i <= std::size(bounds); ++i) {
        std::string test = i == 0 ? "" : "length >= " + std::to_string(bounds[i - 1]);
        if (i < std::size(bounds)) test += (i == 0 ? "" : " AND ") + ("length < " + std::to_string(bounds[i]));
        sums += ", sum(CASE WHEN " + test + " THEN 1 ELSE 0 END)";
    }
    const auto totals = db.Query("SELECT count(*), count(DISTINCT machine_id), "
                                 "CASE WHEN count(*) = 0 THEN 0 ELSE CAST(count(*) AS DOUBLE PRECISION) / "
                                 "count(DISTINCT machine_id) END"
                                     + sums + " FROM (" + lengths + ") s",
                                 params);
    const std::int64_t sessions = AsInteger(totals.at(0)[0]);
    // The middle length, or the mean of the middle two.
    std::vector<SqlParam> middle = params;
    middle.emplace_back(std::int64_t{sessions % 2 == 1 ? 1 : 2});
    middle.emplace_back(
        std::int64_t{sessions % 2 == 1 ? (sessions - 1) / 2 : std::max<std::int64_t>(sessions / 2 - 1, 0)});
    const auto median = db.Query(
        "SELECT avg(length) FROM (SELECT length FROM (" + lengths + ") s ORDER BY length LIMIT ? OFFSET ?) m", middle);
    std::array<std::int64_t, kSessionBuckets.size()> counts{};
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = AsInteger(totals.at(0)[3 + i]);
    json distribution = json::array();
    for (std::size_t i = 0; i < counts.size(); ++i) {
        distribution.push_back({{"length", kSessionBuckets[i]},
                                {"sessions", counts[i]},
                                {"share", sessions == 0 ? 0.0 : static_cast<double>(counts[i]) / sessions}});
    }
    json answer = Range(filter);
    answer["sessions"] = sessions;
    answer["machines"] = AsInteger(totals.at(0)[1]);
    answer["sessions_per_machine"] = AsNumber(totals.at(0)[2]);
    const bool none = sessions == 0 || median.empty() || std::holds_alternative<std::monostate>(median[0][0]);
    answer["median_seconds"] = none ? json(nullptr) : json(AsNumber(median[0][0]) / 1000.0);
    answer["distribution"] = std::move(distribution);
    answer["gap_minutes"] = 30;
    return answer;
}

json HardwareAnswer(SqlConnection& db, const DashboardFilter& filter)
{
    const Where where = DaysAndVersion(filter, "day", "game_version");
    std::vector<SqlParam> params = where.params;
    params.insert(params.end(), where.params.begin(), where.params.end());
    const auto rows = db.Query(Replace(Replace(kHardwareSql, "@WHERE@", where.sql), "@WHERE@", where.sql), params);
    std::map<std::string, std::vector<const SqlRow*>> byFacet;
    for (const SqlRow& row : rows) byFacet[AsText(row[0]).value_or("")].push_back(&row);
    json facets = json::object();
    for (const std::string_view facet : kFacets) {
        auto& list = byFacet[std::string(facet)];
        auto order = [facet](const SqlRow* a, const SqlRow* b) {
            if (facet == "memory") {
                auto rank = [](const SqlRow* row) {
                    const std::string label = Label((*row)[1]);
                    return std::find(kMemoryBuckets.begin(), kMemoryBuckets.end(), label) - kMemoryBuckets.begin();
                };
                return rank(a) < rank(b);
            }
            // Most machines first; "other" and "unknown" last.
            auto last = [](const SqlRow* row) {
                const std::string label = AsText((*row)[1]).value_or("");
                return label.empty() || label == "other";
            };
            if (last(a) != last(b)) return last(b);
            if (AsInteger((*a)[3]) != AsInteger((*b)[3])) return AsInteger((*a)[3]) > AsInteger((*b)[3]);
            return NaturalLess(AsText((*a)[1]).value_or(""), AsText((*b)[1]).value_or(""));
        };
        std::sort(list.begin(), list.end(), order);
        json entries = json::array();
        for (const SqlRow* row : list) {
            json entry = {
                {"label", Label((*row)[1])}, {"machines", AsInteger((*row)[3])}, {"share", AsNumber((*row)[4])}};
            if (facet == "locale_language") {
                entry["locale"] = entry["label"];
                entry["language"] = Label((*row)[2]);
                entry.erase("label");
            }
            entries.push_back(std::move(entry));
        }
        facets[std::string(facet)] = std::move(entries);
    }
    json answer = Range(filter);
    const auto& total = byFacet["machines"];
    answer["machines"] = total.empty() ? 0 : AsInteger((*total.front())[3]);
    answer["facets"] = std::move(facets);
    return answer;
}
