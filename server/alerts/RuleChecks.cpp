/*
 * Judges one alert rule at one moment and answers with a verdict and a sentence giving the figures
 * behind it. Check picks the judge by the rule's kind: silence and surge compare minute counts
 * with the same hour a week earlier, version-worse compares the chapter funnels of two versions,
 * and the server's own checks use ServerFacts or the fold position. Figures that can't be had give
 * Unknown, not Quiet. No state is kept between calls.
 */
#include "RuleChecks.h"

#include "AlertCounts.h"
#include "dashboard/DashboardQueries.h"
#include "dashboard/RollupReads.h"
#include "rollup/DaySets.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

namespace {

constexpr std::int64_t kWeekMinutes = 7 * 1440;

std::string Percent(double share)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%", share * 100);
    return text;
}

// A rule without a game leaves these words out of its sentence.
std::string GameText(const Rule& rule)
{
    return rule.game.empty() ? "" : " of " + rule.game;
}

// Fires when nothing came in the rule's minutes although the same hour a week before had at least
// atLeast reports. A game that is usually still at this hour therefore stays Quiet even with no
// reports.
Condition Silence(const Rule& rule, SqlConnection& db, bool countsCurrent, std::int64_t nowMs)
{
    // Counts that lag behind would look like silence, so no verdict is given on them.
    if (!countsCurrent) return {Verdict::Unknown, ""};
    const std::int64_t now = nowMs / kMinuteMs;
    // At minute 1000 a rule of 30 minutes reads from minute 970.
    const std::int64_t recent = ReportsIn(db, rule.game, (nowMs - rule.minutes * kMinuteMs) / kMinuteMs, now);
    // This span is an hour whatever the rule's minutes are, so atLeast is measured against an
    // hour's reports.
    const std::int64_t weekBefore = ReportsIn(db, rule.game, now - kWeekMinutes - 59, now - kWeekMinutes);
    // Reports stored but not yet counted also break the silence; they are looked up only when the
    // count is 0.
    const bool silent = recent == 0 && !UncountedReportsOf(db, rule.game);
    const std::string before = std::to_string(weekBefore) + " in the same hour a week before";
    if (silent && weekBefore >= rule.atLeast) {
        return {Verdict::Firing,
                "no reports" + GameText(rule) + " for " + std::to_string(rule.minutes) + " minutes (" + before + ")"};
    }
    return {Verdict::Quiet,
            std::to_string(recent) + " reports" + GameText(rule) + " in the last " + std::to_string(rule.minutes)
                + " minutes (" + before + ")"};
}

// Sums the reports of the matching texts over the last hour and the same hour a week before, and
// remembers the most frequent text for the sentence. On a tie the text met first stays.
Condition Surge(const Rule& rule, SqlConnection& db, bool countsCurrent, std::int64_t nowMs)
{
    if (!countsCurrent) return {Verdict::Unknown, ""};
    const std::int64_t now = nowMs / kMinuteMs;
    std::int64_t reports = 0;
    std::int64_t before = 0;
    std::string top;
    std::int64_t topReports = 0;
    for (const auto& [text, counts] :
         TextsIn(db, rule.game, now - 59, now, now - kWeekMinutes - 59, now - kWeekMinutes)) {
        if (!Matches(rule, text)) continue;
        reports += counts.now;
        before += counts.before;
        if (counts.now > topReports) {
            top = text;
            topReports = counts.now;
        }
    }
    // The fixed bound must be exceeded: with above 50, 51 reports fire and 50 do not.
    const bool above = rule.above && reports > *rule.above;
    // With times 3, atLeast 20 and 10 reports before, 30 fire and 29 do not. With none before, the
    // product is 0 and atLeast alone decides, which keeps a few reports of a new text from firing.
    const bool times = rule.times && reports >= rule.atLeast && static_cast<double>(reports) >= *rule.times * before;
    std::string detail = std::to_string(reports) + " reports" + GameText(rule) + " in the last hour of "
        + (rule.match == TextMatch::Exact
               ? "\"" + rule.text + "\""
               : "texts " + std::string(rule.match == TextMatch::Prefix ? "starting with" : "containing") + " \""
                   + rule.text + "\"")
        + " (" + std::to_string(before) + " in the same hour a week before)";
    // For an exact match the top text is the rule's own and would only be said twice.
    if (!top.empty() && top != rule.text) detail += "; most: \"" + top + "\", " + std::to_string(topReports);
    return {above || times ? Verdict::Firing : Verdict::Quiet, detail};
}

// Having no two versions to compare is a normal state and gives Quiet, not Unknown.
Condition Worse(const Rule& rule, SqlConnection& db)
{
    const auto drop = WorstVersionDrop(db, rule.game, rule.machines);
    if (!drop) {
        return {Verdict::Quiet,
                "no two versions" + GameText(rule) + " with " + std::to_string(rule.machines)
                    + " machines and a chapter after the first to compare"};
    }
    // Percentage points, not a ratio. If 60 of 100 go on in the newer version and 70 of 100 in the
    // older, the drops are 0.4 and 0.3, and the result lands just under 10; the tolerance below
    // still lets a rule of 10 points fire.
    const double points = (drop->newerDrop - drop->olderDrop) * 100;
    const std::string detail = "version " + drop->newer + GameText(rule) + " loses " + Percent(drop->newerDrop)
        + " of its players at chapter " + drop->chapter + ", version " + drop->older + " " + Percent(drop->olderDrop);
    // A hair's tolerance: the points are a share of counts, computed in floating point.
    return {points + 1e-9 >= rule.points ? Verdict::Firing : Verdict::Quiet, detail};
}

// The pointer may be null here, as the refusal and disk checks work without a database.
Condition Server(const Rule& rule, SqlConnection* db, const ServerFacts& facts, std::int64_t nowMs)
{
    switch (rule.check) {
    case ServerCheck::IngestRefusing: {
        if (!facts.refusingSince) return {Verdict::Quiet, "reports are stored"};
        // Whole minutes, rounded down: after 4 minutes 59 seconds a rule of 5 is still Quiet.
        const std::int64_t minutes = (nowMs - *facts.refusingSince) / kMinuteMs;
        return {minutes >= rule.minutes ? Verdict::Firing : Verdict::Quiet,
                "reports refused (503, not stored) for " + std::to_string(minutes) + " minutes"};
    }
    case ServerCheck::DiskFree: {
        if (!facts.diskFree) return {Verdict::Unknown, ""};
        // Rounded down to whole MB before comparing, so the verdict and the figure in the sentence
        // agree.
        const std::uint64_t mb = *facts.diskFree / (1024 * 1024);
        return {mb < static_cast<std::uint64_t>(rule.belowMb) ? Verdict::Firing : Verdict::Quiet,
                std::to_string(mb) + " MB free on the database's disk (bound " + std::to_string(rule.belowMb) + " MB)"};
    }
    case ServerCheck::RollupsBehind: {
        if (db == nullptr) return {Verdict::Unknown, ""};
        // The first report with an id above the folded one is the oldest still waiting, and its
        // age is the delay. A time of arrival ahead of nowMs counts as 0 minutes.
        const std::int64_t folded = AsInteger(db->Query("SELECT folded_id FROM fold_state").at(0).at(0));
        const auto next = db->Query("SELECT received_at FROM reports WHERE id > ? ORDER BY id LIMIT 1", {folded});
        const std::int64_t minutes =
            next.empty() ? 0 : std::max<std::int64_t>(0, nowMs - AsInteger(next[0][0])) / kMinuteMs;
        return {!next.empty() && minutes >= rule.minutes ? Verdict::Firing : Verdict::Quiet,
                next.empty()
                    ? "the roll-ups hold every report stored"
                    : "the oldest report not in the roll-ups came " + std::to_string(minutes) + " minutes ago"};
    }
    }
    return {};
}

struct VersionFigures {
    std::uint64_t machines = 0;
    std::map<std::string, std::uint64_t> chapters;
};

// Every day of a version: it has rows only on the days it was played.
DashboardFilter Lifetime(const std::string& game)
{
    DashboardFilter filter;
    filter.game = game;
    filter.toDay = Today() + 1;
    filter.fromDay = filter.toDay - kMaxDays;
    return filter;
}

}  // namespace

// Picks two versions, builds each one's funnel of machines by chapter, then walks the chapters in
// order and keeps the one where the newer version's drop exceeds the older's by the most. Nothing
// is returned when two such versions or a comparable chapter are lacking. The difference can be
// negative, if the newer version does better throughout.
std::optional<VersionDrop> WorstVersionDrop(SqlConnection& db, const std::string& game, std::int64_t machines)
{
    std::vector<std::pair<std::string, std::int64_t>> versions;
    for (const SqlRow& row : db.Query("SELECT version, id FROM versions WHERE game = ?", {game})) {
        versions.emplace_back(AsText(row[0]).value_or(""), AsInteger(row[1]));
    }
    std::sort(versions.begin(), versions.end(),
              [](const auto& a, const auto& b) { return NaturalLess(b.first, a.first); });
    const DashboardFilter filter = Lifetime(game);
    // The newest two with enough machines, newest first.
    std::vector<std::pair<std::string, std::int64_t>> chosen;
    for (const auto& version : versions) {
        const Scope scope{filter, version.second};
        // Versions with too few machines are passed over, so the two chosen need not be
        // neighbours.
        if (UnionOf(db, scope.Sets(SetKind::Active)).Count() >= static_cast<std::uint64_t>(machines))
            chosen.push_back(version);
        if (chosen.size() == 2) break;
    }
    if (chosen.size() < 2) return std::nullopt;
    std::map<std::int64_t, std::string> chapterNames;
    for (const SqlRow& row : db.Query("SELECT id, chapter FROM chapters")) {
        chapterNames[AsInteger(row[0])] = AsText(row[1]).value_or("");
    }
    std::vector<std::map<std::string, std::uint64_t>> funnels;
    // Holds the chapters of either version in natural order, which the walk below takes as the
    // order of play.
    std::set<std::string, decltype(&NaturalLess)> order(&NaturalLess);
    for (const auto& [version, id] : chosen) {
        std::map<std::int64_t, DaySetsUnion> byChapter;
        // A machine may be in the sets of several days; uniting them per chapter counts it once.
        db.Each(kSetsOfRange, Scope{filter, id}.Sets(SetKind::Chapter),
                [&](const SqlRow& row) { byChapter[AsInteger(row[1])].Add(row[2], row[3]); });
        auto& funnel = funnels.emplace_back();
        for (const auto& [chapter, sets] : byChapter) {
            const std::string& name = chapterNames[chapter];
            if (name.empty()) continue;  // reports without a chapter
            funnel[name] = sets.United().Count();
            order.insert(name);
        }
    }
    std::optional<VersionDrop> worst;
    // The count at the previous chapter, per side: 0 is the newer version, 1 the older, as in
    // chosen and funnels.
    std::optional<std::uint64_t> before[2];
    for (const std::string& chapter : order) {
        double drops[2] = {};
        bool known = true;
        for (std::size_t side = 0; side < 2; ++side) {
            const auto found = funnels[side].find(chapter);
            // A chapter nobody reached counts as 0, a drop of 100% from a previous count above 0.
            // The chapter after it has nothing to divide by and is skipped.
            const std::uint64_t count = found == funnels[side].end() ? 0 : found->second;
            if (before[side] && *before[side] > 0) {
                drops[side] = 1.0 - static_cast<double>(count) / static_cast<double>(*before[side]);
            } else {
                known = false;
            }
            // Set even when no drop is known, as the first chapter has to become the base of the
            // second.
            before[side] = count;
        }
        if (!known) continue;
        // Counts of 100 then 60 against 100 then 80 give drops of 0.4 and 0.2, a difference of
        // 0.2. An equal difference later on does not replace the earlier chapter.
        if (!worst || drops[0] - drops[1] > worst->newerDrop - worst->olderDrop) {
            worst = VersionDrop{chosen[0].first, chosen[1].first, chapter, drops[0], drops[1]};
        }
    }
    return worst;
}

Condition Check(const Rule& rule, SqlConnection* db, bool countsCurrent, const ServerFacts& facts, std::int64_t nowMs)
{
    // Has to come before the null test, or a lost database would also silence the disk and refusal
    // checks.
    if (rule.kind == RuleKind::Server) return Server(rule, db, facts, nowMs);
    if (db == nullptr) return {Verdict::Unknown, ""};
    switch (rule.kind) {
    case RuleKind::Silence: return Silence(rule, *db, countsCurrent, nowMs);
    case RuleKind::MessageSurge: return Surge(rule, *db, countsCurrent, nowMs);
    // Takes no countsCurrent, since it reads the day sets and not the minute counts.
    case RuleKind::VersionWorse: return Worse(rule, *db);
    case RuleKind::Server: break;
    }
    return {};
}
