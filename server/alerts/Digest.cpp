/*
 * Builds the weekly digest as one JSON object and turns that object into plain text. WeekOf and
 * LastDueWeek find the Monday a digest stands for; DigestAnswer then asks the dashboard's queries
 * for that week and for the one before, and pairs the figures. It takes its week as given and does
 * not round it to a Monday. DigestText reads nothing but the JSON, so a key renamed or removed in
 * DigestAnswer has to change there too.
 */
#include "Digest.h"

#include "Clock.h"
#include "dashboard/DashboardQueries.h"
#include "dashboard/ReleaseViews.h"

#include <cstdio>

using nlohmann::json;

namespace {

constexpr std::size_t kTopMessages = 10;

// Both ends count: week 19996 gives the days 19996 to 20002, Monday to Sunday.
DashboardFilter WeekFilter(const std::string& game, std::int64_t week)
{
    DashboardFilter filter;
    filter.game = game;
    filter.fromDay = week;
    filter.toDay = week + 6;
    return filter;
}

// Adds up the "new" figure of each day in the range; no days give 0.
std::int64_t NewPlayers(SqlConnection& db, const DashboardFilter& filter)
{
    std::int64_t count = 0;
    // A named answer: a range-for keeps no temporary alive but its last one.
    const json players = PlayersAnswer(db, filter);
    for (const json& day : players["days"]) count += day["new"].get<std::int64_t>();
    return count;
}

json Pair(const json& now, const json& before)
{
    return {{"week", now}, {"week_before", before}};
}

// A share that is null, as DigestAnswer passes it on for a day not known, becomes "not yet" and
// not 0.0%, which would read as nobody coming back.
std::string Percent(const json& share)
{
    if (!share.is_number()) return "not yet";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%", share.get<double>() * 100);
    return text;
}

// Pads with spaces up to width. A text as wide or wider is kept whole and gets one space, so the
// next column never touches it.
std::string Column(const std::string& text, std::size_t width)
{
    // Wide enough in characters, not bytes.
    std::size_t characters = 0;
    // UTF-8 continuation bytes (10xxxxxx) are not counted, so a two-byte letter takes one place.
    for (const char c : text) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return text + std::string(characters < width ? width - characters : 1, ' ');
}

std::string Number(const json& value)
{
    return value.is_null() ? "-" : value.dump();
}

}  // namespace

// The second "+ 7) % 7" keeps the remainder in 0 to 6 for days before day 4 as well: day 0 gives
// -4, then 3, so the Monday is day -3. Day 4 is itself a Monday and stays.
std::int64_t WeekOf(std::int64_t day)
{
    // Day 0 of 1970 was a Thursday: Monday is 3 days later.
    return day - (((day - 4) % 7) + 7) % 7;
}

// Weekday 1 is Monday, and the hour is in UTC. With weekday 3 and hour 9 in the week of Monday
// 19996, the digest is due on day 19998 at 09:00: from then on the answer is 19989, the week just
// ended, and before it 19982.
std::int64_t LastDueWeek(const Digest& digest, std::int64_t nowMs)
{
    const std::int64_t monday = WeekOf(nowMs / kDayMs);
    const std::int64_t due = (monday + digest.weekday - 1) * kDayMs + digest.hour * 3600000LL;
    return nowMs >= due ? monday - 7 : monday - 14;
}

json DigestAnswer(SqlConnection& db, const std::string& game, std::int64_t week, std::int64_t today)
{
    const DashboardFilter now = WeekFilter(game, week);
    const DashboardFilter before = WeekFilter(game, week - 7);
    json digest = {
        {"game", game}, {"week", DayText(week)}, {"last_day", DayText(week + 6)}, {"week_before", DayText(week - 7)}};
    digest["players"] = Pair(SummaryAnswer(db, now)["machines"], SummaryAnswer(db, before)["machines"]);
    digest["new_players"] = Pair(NewPlayers(db, now), NewPlayers(db, before));

    // Retention alone reaches over both weeks in one query, so the week before shows its later
    // return days beside this week's cohort.
    DashboardFilter cohorts = now;
    cohorts.fromDay = week - 7;
    json retention = json::array();
    const json cohortsAnswer = RetentionAnswer(db, cohorts, RetentionOptions{true}, today);
    for (const json& cohort : cohortsAnswer["cohorts"]) {
        retention.push_back({{"cohort", cohort["cohort"]},
                             {"machines", cohort["machines"]},
                             {"day_1", cohort["day_1"].is_null() ? json(nullptr) : cohort["day_1"]["share"]},
                             {"day_7", cohort["day_7"].is_null() ? json(nullptr) : cohort["day_7"]["share"]}});
    }
    // This week's cohort first.
    std::reverse(retention.begin(), retention.end());
    digest["retention"] = retention;

    // The week before is kept by chapter name, and each chapter matched below is taken out. What
    // is left was reached only in the week before.
    std::map<std::string, std::uint64_t> chaptersBefore;
    const json funnelBefore = ChaptersAnswer(db, before);
    for (const json& chapter : funnelBefore["chapters"]) {
        chaptersBefore[chapter["chapter"].get<std::string>()] = chapter["machines"].get<std::uint64_t>();
    }
    json chapters = json::array();
    const json funnel = ChaptersAnswer(db, now);
    for (const json& chapter : funnel["chapters"]) {
        const auto found = chaptersBefore.find(chapter["chapter"].get<std::string>());
        chapters.push_back({{"chapter", chapter["chapter"]},
                            {"week", chapter["machines"]},
                            {"week_before", found == chaptersBefore.end() ? 0 : found->second}});
        if (found != chaptersBefore.end()) chaptersBefore.erase(found);
    }
    // These chapters would otherwise vanish from the digest. They come last, in the map's order of
    // names, with 0 for this week.
    for (const auto& [chapter, machines] : chaptersBefore) {
        chapters.push_back({{"chapter", chapter}, {"week", 0}, {"week_before", machines}});
    }
    digest["chapters"] = chapters;

    // Both weeks are asked with the same options, so that their texts can be matched.
    MessageOptions options;
    options.hideTicks = true;
    std::map<std::string, std::int64_t> messagesBefore;
    const json textsBefore = MessagesAnswer(db, before, options);
    for (const json& message : textsBefore["messages"]) {
        messagesBefore[message["text"].get<std::string>()] = message["reports"].get<std::int64_t>();
    }
    json messages = json::array();
    const json texts = MessagesAnswer(db, now, options);
    for (const json& message : texts["messages"]) {
        // Keeps the first ten in the order MessagesAnswer gives them; nothing is sorted here.
        if (messages.size() == kTopMessages) break;
        const auto found = messagesBefore.find(message["text"].get<std::string>());
        // A text not in the earlier answer gets null, shown as "-", where a missing chapter gets
        // 0.
        messages.push_back({{"text", message["text"]},
                            {"week", message["reports"]},
                            {"week_before", found == messagesBefore.end() ? json(nullptr) : json(found->second)},
                            {"new", message["new"]}});
    }
    digest["messages"] = messages;
    return digest;
}

std::string DigestText(const json& digest)
{
    std::string text = "Week " + digest["week"].get<std::string>() + " to " + digest["last_day"].get<std::string>()
        + " (beside the week of " + digest["week_before"].get<std::string>() + ")\n\n";
    text += Column("Players", 24) + Column(Number(digest["players"]["week"]), 12)
        + Number(digest["players"]["week_before"]) + "\n";
    text += Column("New players", 24) + Column(Number(digest["new_players"]["week"]), 12)
        + Number(digest["new_players"]["week_before"]) + "\n\n";
    text += "Retention (new players back on day 1, day 7)\n";
    for (const json& cohort : digest["retention"]) {
        // The indent of 2 and the width of 22 make 24, in line with the player rows above.
        text += "  " + Column("cohort of " + cohort["cohort"].get<std::string>(), 22)
            + Column(Number(cohort["machines"]) + " new", 12) + Column(Percent(cohort["day_1"]), 10)
            + Percent(cohort["day_7"]) + "\n";
    }
    text += "\nChapter funnel (players)\n";
    for (const json& chapter : digest["chapters"]) {
        text += "  " + Column("chapter " + chapter["chapter"].get<std::string>(), 22)
            + Column(Number(chapter["week"]), 12) + Number(chapter["week_before"]) + "\n";
    }
    text += "\nTop messages (reports)\n";
    if (digest["messages"].empty()) text += "  none\n";
    for (const json& message : digest["messages"]) {
        std::string shown = message["text"].get<std::string>();
        if (shown.size() > 60) shown = shown.substr(0, 57) + "...";
        text += "  " + Column(shown, 40) + Column(Number(message["week"]), 10) + Number(message["week_before"])
            + (message["new"].get<bool>() ? "  new" : "") + "\n";
    }
    return text;
}
