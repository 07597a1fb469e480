/*
 * Works out from a plain list of stored reports what each dashboard answer should be, and finds
 * where two answers differ. Stored, Forget, Folded and Pass have to be called in the order in
 * which the server did the same things; Expected then rebuilds the figures day by day from that
 * list. Days that Pass has expired live on as frozen snapshots, with counts where a live day has
 * sets of machines. A machine is therefore counted once over the live days, but once per day over
 * the frozen ones.
 */
#include "Oracle.h"

#include "dashboard/DashboardQueries.h"
#include "dashboard/Export.h"
#include "dashboard/Filter.h"
#include "ingest/ReportBody.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace history {

using nlohmann::json;

namespace {

constexpr std::int64_t kDay = 86400000;
constexpr std::int64_t kMinute = 60000;
constexpr std::int64_t kGap = 30 * kMinute;
// No version in the pool has this text; the empty string could not serve, as it stands for reports
// without a version.
const std::string kAll = "\x01";  // the key of every version together

// Joins the parts with a separator that the pools' texts do not hold. The first part is a tag that
// is never empty, so an empty version still gets its separator: Key({"R", ""}) is "R" and the
// separator, and its version can be read back with substr(2).
std::string Key(std::initializer_list<std::string_view> parts)
{
    std::string key;
    for (const std::string_view part : parts) {
        if (!key.empty()) key += '\x1e';
        key += part;
    }
    return key;
}

std::string VersionKey(const Ask& ask)
{
    // No version asked for means all together, while an empty one that is asked for means the
    // reports that name none.
    return ask.version ? *ask.version : kAll;
}

// The fields with which most answers begin; Retention and Compare set the version to null
// afterwards.
json RangeOf(const Ask& ask)
{
    return {{"game", ask.game},
            {"from", DayText(ask.fromDay)},
            {"to", DayText(ask.toDay)},
            {"version", ask.version ? json(*ask.version) : json(nullptr)}};
}

std::string Label(const std::string& text)
{
    return text.empty() ? "unknown" : text;
}

double Share(std::uint64_t part, std::uint64_t whole)
{
    // An empty whole gives 0 rather than a division by zero.
    return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

// Uses the server's own functions for processor and locale, so the oracle checks how facts are
// counted, not how a single text is read. A value the report lacks stays empty and is not turned
// into 0.
MachineFacts FactsOf(const Report& report)
{
    return MachineFacts{report.os.name,
                        report.os.bits ? std::optional<std::int64_t>(*report.os.bits) : std::nullopt,
                        ProcessorModel(report.processor),
                        ProcessorMaker(report.processor),
                        report.memoryBytes,
                        report.screenWidth ? std::optional<std::int64_t>(*report.screenWidth) : std::nullopt,
                        report.screenHeight ? std::optional<std::int64_t>(*report.screenHeight) : std::nullopt,
                        report.windowed ? std::optional<std::int64_t>(*report.windowed ? 1 : 0) : std::nullopt,
                        LocaleName(report.locale),
                        report.language};
}

// Distinct machines over a range that may mix live and frozen days.
struct Machines {
    // Identities seen on live days; a set, so a machine seen on several of them counts once.
    std::set<int> kept;
    // The sum of the frozen days' counts, where the same machine counts once for each day.
    std::int64_t older = 0;
    std::int64_t Count() const { return static_cast<std::int64_t>(kept.size()) + older; }
};

}  // namespace

std::string Ask::Url() const
{
    std::string url = path + "?game=" + game + "&from=" + DayText(fromDay) + "&to=" + DayText(toDay);
    // An empty version still sends "version=", which asks for the reports without one; no version
    // leaves the parameter out.
    if (version) {
        url += "&version=";
        for (const char c : *version) {
            char escaped[4];
            // Every character is escaped, needed or not: "1.0" becomes "%31%2E%30". The cast keeps
            // a byte above 127 from being printed as a negative number, which would not fit the
            // four characters.
            std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
            url += escaped;
        }
    }
    // Appended as it stands, so extra has to bring its own leading ampersand.
    return url + extra;
}

std::int64_t Oracle::Day::Count(const std::string& key) const
{
    // A live day looks among its sets first and takes the size; a frozen day has only numbers. A
    // key that is in neither counts as 0, so callers need not ask whether it exists.
    if (!frozen) {
        const auto set = sets.find(key);
        if (set != sets.end()) return static_cast<std::int64_t>(set->second.size());
    }
    const auto count = counts.find(key);
    return count == counts.end() ? 0 : count->second;
}

void Oracle::Stored(const Post& post, std::int64_t atMs, bool folding)
{
    const std::string body = BodyOf(post);
    // The body goes through the server's own parser, so the entry holds what the server would read
    // from it and not what the post meant.
    const ParsedBody parsed = ParseReportBody(body);
    const Report report = MakeReport(parsed.fields, body, atMs);
    Entry entry;
    // Orders reports that were received in the same millisecond.
    entry.seq = nextSeq_++;
    entry.at = atMs;
    entry.game = kGames[post.game];
    entry.machine = post.machine;
    // Kept twice: as an optional for the export, which tells a missing version from an empty one,
    // and as plain text for the keys.
    entry.versionColumn = report.gameVersion;
    entry.version = report.gameVersion.value_or("");
    entry.chapter = report.chapter;
    entry.message = report.message.value_or("");
    entry.facts = FactsOf(report);
    entry.folded = folding;
    if (post.machine >= 0) {
        // An identity is one stay of a machine in one game. It lasts while current_ holds it; once
        // Forget or Pass has erased it, the next report gets a new number and the machine counts
        // as new.
        const auto [found, added] = current_.try_emplace({entry.game, post.machine}, 0);
        if (added) {
            // The number is the place in identities_ that the next line fills, so it has to be
            // read before the push.
            found->second = static_cast<int>(identities_.size());
            identities_.push_back({entry.game, post.machine});
        }
        entry.identity = found->second;
        // Goes by the order of storing, not by time: after the clock has stepped back, the newest
        // reporter is still the one stored last. A body without a hash leaves it unchanged.
        newestMachine_ = post.machine;
    }
    entries_.push_back(std::move(entry));
}

// Takes the machine out of every game at once. Its entries stay in the list but are marked and
// skipped; snapshots already frozen keep their counts, as they no longer know who was in them.
void Oracle::Forget(int machine)
{
    for (Entry& entry : entries_) {
        if (entry.machine == machine) entry.forgotten = true;
    }
    for (const std::string& game : kGames) current_.erase({game, machine});
}

// Marks all that has been stored so far, so it may be called only when the server's folder has
// caught up with every report.
void Oracle::Folded()
{
    for (Entry& entry : entries_) entry.folded = true;
}

std::pair<std::int64_t, std::int64_t> Oracle::Span() const
{
    std::int64_t first = 0;
    std::int64_t last = 0;
    for (const Entry& entry : entries_) {
        const std::int64_t day = entry.at / kDay;
        // 0 means that no day has been found yet. Forgotten and expired reports widen the span
        // too, and without any entries it is {0, 0}.
        if (first == 0 || day < first) first = day;
        last = std::max(last, day);
    }
    return {first, last};
}

// Rebuilds every day from the entries, including those whose raw rows are gone. Without these, a
// machine whose first reports have expired would seem new on its first remaining day; AllDays puts
// the snapshots over the expired days.
Oracle::Days Oracle::LiveDays(const std::string& game) const
{
    Days days;
    std::map<int, std::vector<const Entry*>> byIdentity;
    for (const Entry& entry : entries_) {
        if (entry.forgotten || entry.game != game) continue;
        Day& day = days[entry.at / kDay];
        // Everything is counted twice, under the report's own version and under all together, so
        // that a question with or without a version is one lookup.
        for (const std::string& version : {entry.version, kAll}) {
            day.counts[Key({"R", version})] += 1;
            if (!entry.message.empty()) day.counts[Key({"MR", entry.message, version})] += 1;
            // A report without a hash counts as a report and for its message, but belongs to no
            // machine.
            if (entry.identity < 0) continue;
            day.sets[Key({"A", version})].insert(entry.identity);
            // A missing chapter is counted under the empty name, which the answers show as
            // "unknown".
            day.sets[Key({"C", entry.chapter.value_or(""), version})].insert(entry.identity);
            if (!entry.message.empty()) day.sets[Key({"M", entry.message, version})].insert(entry.identity);
        }
        if (entry.identity >= 0) byIdentity[entry.identity].push_back(&entry);
    }
    for (auto& [identity, reports] : byIdentity) {
        // The entries are in the order of storing, and a clock that went back breaks the order of
        // time; first days and sessions need the latter.
        std::sort(reports.begin(), reports.end(),
                  [](const Entry* a, const Entry* b) { return std::tie(a->at, a->seq) < std::tie(b->at, b->seq); });
        // A machine is new on one day per game, whatever version it played then.
        days[reports.front()->at / kDay].sets[Key({"N"})].insert(identity);
        // Sessions are cut for each version by itself, so a machine that changes version in the
        // middle of an evening has two.
        std::map<std::string, std::vector<const Entry*>> byVersion;
        for (const Entry* report : reports) byVersion[report->version].push_back(report);
        for (const auto& [version, list] : byVersion) {
            // A session belongs wholly to the day on which it started: from 23:50 to 00:10 it
            // counts on the first day with 1200 seconds. Lengths are cut to whole seconds.
            auto close = [&, version = version](std::int64_t start, std::int64_t end) {
                Day& day = days[start / kDay];
                for (const std::string& v : {version, kAll}) {
                    day.counts[Key({"SN", v})] += 1;
                    day.sets[Key({"S", v})].insert(identity);
                    day.lengths[v].push_back((end - start) / 1000);
                }
            };
            std::int64_t start = list.front()->at;
            std::int64_t end = start;
            for (const Entry* report : list) {
                // A pause of exactly 30 minutes does not end a session. Reports at 10:00, 10:30
                // and 11:01 make two: one of 1800 seconds and one of 0.
                if (report->at - end > kGap) {
                    close(start, end);
                    start = report->at;
                }
                end = std::max(end, report->at);
            }
            // The last session has no later report to end it, so it is closed here.
            close(start, end);
        }
    }
    return days;
}

std::map<int, MachineFacts> Oracle::LatestFacts(const std::string& game) const
{
    std::map<int, std::pair<std::pair<std::int64_t, std::int64_t>, MachineFacts>> latest;
    for (const Entry& entry : entries_) {
        if (entry.forgotten || entry.game != game || entry.identity < 0) continue;
        auto& [when, facts] = latest[entry.identity];
        // A machine's pair starts at {0, 0}, so its first report always gets in; of two in the
        // same millisecond, the one stored later wins.
        if (std::pair(entry.at, entry.seq) >= when) {
            when = {entry.at, entry.seq};
            facts = entry.facts;
        }
    }
    std::map<int, MachineFacts> facts;
    for (const auto& [identity, found] : latest) facts[identity] = found.second;
    return facts;
}

Oracle::Days Oracle::AllDays(const std::string& game) const
{
    Days days = LiveDays(game);
    for (auto& [key, day] : frozen_) {
        // The snapshot replaces the live day outright: what is forgotten or stored after the
        // freezing no longer changes that day.
        if (key.first == game) days[key.second] = day;
    }
    return days;
}

void Oracle::Pass(std::int64_t today, int keepDays)
{
    // The first day that is kept: on day 100 with 3 days to keep it is 97, and 96 is the newest
    // day to be frozen.
    std::int64_t kept = today - keepDays;
    // A day with reports not folded yet waits for the fold (from the first such report).
    const Entry* pending = nullptr;
    for (const Entry& entry : entries_) {
        if (!entry.folded && !entry.forgotten && !entry.rawGone && (!pending || entry.seq < pending->seq))
            pending = &entry;
    }
    // The cut moves back to the day of the first report still waiting: with 97 as above and a
    // report waiting on day 95, only days before 95 are frozen.
    if (pending) kept = std::min(kept, pending->at / kDay);
    // The cut only moves forward. A clock that stepped back, or a longer time to keep, brings
    // nothing back.
    if (kept <= keptFrom_) return;
    for (const std::string& game : kGames) {
        const Days live = LiveDays(game);
        // The hardware known at this moment goes into the snapshot; what a machine tells later
        // does not change it.
        const auto facts = LatestFacts(game);
        for (const auto& [number, day] : live) {
            // A day is frozen once; a later pass must not replace its snapshot with one rebuilt
            // from entries that may have been forgotten since.
            if (number >= kept || frozen_.contains({game, number})) continue;
            Day snapshot;
            snapshot.frozen = true;
            snapshot.counts = day.counts;
            snapshot.lengths = day.lengths;
            // Only the size of each set survives, under the same key, so Count answers for a
            // frozen day with the number it gave while the day was live.
            for (const auto& [key, members] : day.sets)
                snapshot.counts[key] = static_cast<std::int64_t>(members.size());
            const auto fresh = day.sets.find(Key({"N"}));
            for (const auto& [key, members] : day.sets) {
                // How many of the day's new machines played this version can be told only while
                // both sets are there, so it is counted now and kept under a key of its own, which
                // Players reads.
                if (!key.starts_with("A\x1e") || key == Key({"A", kAll})) continue;
                std::int64_t shared = 0;
                if (fresh != day.sets.end()) {
                    for (const int machine : members) shared += fresh->second.contains(machine) ? 1 : 0;
                }
                if (shared > 0) snapshot.counts[Key({"NV", key.substr(2)})] = shared;
            }
            // The hardware of the day's machines is counted now too, for all versions together, as
            // their identities are about to go. The tag F is followed by the facet and then the
            // value.
            if (const auto active = day.sets.find(Key({"A", kAll})); active != day.sets.end()) {
                for (const int machine : active->second) {
                    const auto values = FacetValues(facts.at(machine));
                    for (std::size_t f = 0; f < kFacets.size(); ++f) {
                        snapshot.counts[Key({"F", kFacets[f], values[f]})] += 1;
                    }
                }
            }
            frozen_[{game, number}] = std::move(snapshot);
        }
    }
    // Machines not seen since the cut lose their rows (one that comes back is new); while
    // reports wait to be folded, they wait too.
    if (pending) {
        // Only folded reports lose their raw rows here, and current_ is left alone, so machines
        // keep their identities until a pass finds nothing waiting.
        for (Entry& entry : entries_) {
            if (entry.at < kept * kDay && entry.folded) entry.rawGone = true;
        }
        keptFrom_ = kept;
        return;
    }
    std::map<int, std::int64_t> lastAt;
    for (const Entry& entry : entries_) {
        if (!entry.forgotten && entry.identity >= 0)
            lastAt[entry.identity] = std::max(lastAt[entry.identity], entry.at);
    }
    // Goes by the last report that is not forgotten: an identity whose last one lies before the
    // first kept midnight is dropped, and so is one without any.
    std::erase_if(current_, [&](const auto& item) {
        const auto found = lastAt.find(item.second);
        return found == lastAt.end() || found->second < kept * kDay;
    });
    for (Entry& entry : entries_) {
        if (entry.at < kept * kDay) entry.rawGone = true;
    }
    keptFrom_ = kept;
}

json Oracle::Expected(const Ask& ask, std::int64_t nowMs) const
{
    // The live view and the export are read from the entries themselves; the other answers come
    // from the days, frozen ones included.
    if (ask.path == "/api/live") return Live(ask, nowMs);
    if (ask.path.starts_with("/export")) return Export(ask);
    const Days days = AllDays(ask.game);
    if (ask.path == "/api/summary") return Summary(days, ask);
    if (ask.path == "/api/players") return Players(days, ask);
    if (ask.path == "/api/chapters") return Chapters(days, ask);
    if (ask.path == "/api/sessions") return Sessions(days, ask);
    if (ask.path == "/api/hardware") return Hardware(days, ask);
    if (ask.path == "/api/messages") return Messages(days, ask);
    if (ask.path == "/api/retention") return Retention(days, ask, nowMs / kDay);
    if (ask.path == "/api/compare") return Compare(days, ask);
    // A path without an oracle has to fail loudly, or its answer would go unchecked.
    throw std::runtime_error("no oracle for " + ask.path);
}

namespace {

template <class Days> Machines UnionOf(const Days& days, std::int64_t from, std::int64_t to, const std::string& key)
{
    // A machine seen on two live days counts once, on two frozen days twice, and on two frozen
    // days and a live one three times. Being a template, the function takes the Oracle's map
    // without naming its type.
    Machines machines;
    for (auto day = days.lower_bound(from); day != days.end() && day->first <= to; ++day) {
        if (day->second.frozen) {
            machines.older += day->second.Count(key);
        } else if (const auto set = day->second.sets.find(key); set != day->second.sets.end()) {
            machines.kept.insert(set->second.begin(), set->second.end());
        }
    }
    return machines;
}

template <class Days> std::int64_t SumOf(const Days& days, std::int64_t from, std::int64_t to, const std::string& key)
{
    // Fit for reports and messages, which add up over days; machines need UnionOf.
    std::int64_t sum = 0;
    for (auto day = days.lower_bound(from); day != days.end() && day->first <= to; ++day) sum += day->second.Count(key);
    return sum;
}

// The versions with reports on any day.
template <class Days> std::vector<std::string> VersionsOf(const Days& days)
{
    std::set<std::string> versions;
    for (const auto& [number, day] : days) {
        for (const auto& [key, count] : day.counts) {
            // Reports without a version put an empty text into the list. All days count here, not
            // only those in the range asked for.
            if (key.starts_with("R\x1e") && key != Key({"R", kAll}) && count > 0) versions.insert(key.substr(2));
        }
    }
    std::vector<std::string> sorted(versions.begin(), versions.end());
    std::sort(sorted.begin(), sorted.end(), NaturalLess);
    return sorted;
}

// Seven names for six bounds: a length equal to a bound belongs to the bucket above it, so 300
// seconds are "5 to 15 min".
constexpr std::string_view kBuckets[] = {"under 5 min", "5 to 15 min", "15 to 30 min", "30 to 60 min",
                                         "1 to 2 h",    "2 to 4 h",    "4 h or more"};
constexpr std::int64_t kBounds[] = {300, 900, 1800, 3600, 7200, 14400};

}  // namespace

void Oracle::SayExactFrom(const Days& days, const Ask& ask, json& answer) const
{
    // A range that begins on or after the cut touches no expired day and says nothing. Otherwise
    // the field appears if any day before the cut had reports, whether or not that day lies in the
    // range.
    if (ask.fromDay >= keptFrom_) return;
    for (const auto& [number, day] : days) {
        if (number < keptFrom_ && day.Count(Key({"R", kAll})) > 0) {
            answer["exact_from"] = DayText(keptFrom_);
            return;
        }
    }
}

json Oracle::Summary(const Days& days, const Ask& ask) const
{
    json answer = RangeOf(ask);
    const std::string v = VersionKey(ask);
    // Reports and machines follow the range and the version; the versions, games and first and
    // last day below describe all that is known.
    answer["reports"] = SumOf(days, ask.fromDay, ask.toDay, Key({"R", v}));
    answer["machines"] = UnionOf(days, ask.fromDay, ask.toDay, Key({"A", v})).Count();
    answer["versions"] = VersionsOf(days);
    std::vector<std::string> games;
    for (const std::string& game : kGames) {
        // A game is listed when it has reports on some day, so one whose only reports were
        // forgotten before they expired is missing.
        if (!VersionsOf(AllDays(game)).empty()) games.push_back(game);
    }
    std::sort(games.begin(), games.end());
    answer["games"] = games;
    json first = nullptr;
    json last = nullptr;
    for (const auto& [number, day] : days) {
        // The map is ordered by day, so the first day that gets past here is the earliest and the
        // last one the latest. A day can be in the map without any reports.
        if (day.Count(Key({"R", kAll})) == 0) continue;
        if (first.is_null()) first = DayText(number);
        last = DayText(number);
    }
    answer["first_day"] = first;
    answer["last_day"] = last;
    SayExactFrom(days, ask, answer);
    return answer;
}

json Oracle::Players(const Days& days, const Ask& ask) const
{
    const std::string v = VersionKey(ask);
    json list = json::array();
    // Walks the calendar and not the map, so a day without reports is listed with zeros.
    for (std::int64_t number = ask.fromDay; number <= ask.toDay; ++number) {
        const auto found = days.find(number);
        std::int64_t machines = 0;
        std::int64_t fresh = 0;
        std::int64_t reports = 0;
        if (found != days.end()) {
            const Day& day = found->second;
            machines = day.Count(Key({"A", v}));
            reports = day.Count(Key({"R", v}));
            // New machines come from three places: the day's own count when no version is asked
            // for, the number saved by Pass on a frozen day, and on a live day those both new and
            // active with the version.
            if (!ask.version) {
                fresh = day.Count(Key({"N"}));
            } else if (day.frozen) {
                fresh = day.Count(Key({"NV", v}));
            } else {
                const auto news = day.sets.find(Key({"N"}));
                const auto active = day.sets.find(Key({"A", v}));
                if (news != day.sets.end() && active != day.sets.end()) {
                    for (const int machine : active->second) fresh += news->second.contains(machine) ? 1 : 0;
                }
            }
        }
        list.push_back({{"day", DayText(number)},
                        {"machines", machines},
                        {"new", fresh},
                        {"returning", machines - fresh},
                        {"reports", reports}});
    }
    json answer = RangeOf(ask);
    answer["days"] = std::move(list);
    return answer;
}

json Oracle::Chapters(const Days& days, const Ask& ask) const
{
    const std::string v = VersionKey(ask);
    // Each share is of all machines active in the range. A machine counts in every chapter it
    // reported, so the shares may add up to more than 1.
    const std::int64_t players = UnionOf(days, ask.fromDay, ask.toDay, Key({"A", v})).Count();
    std::vector<std::pair<std::string, std::int64_t>> counted;
    // Only chapters from the pool are looked for, so a chapter that the parser changed on the way
    // would be missing here.
    for (const std::string& chapter : kChapters) {
        const std::int64_t machines = UnionOf(days, ask.fromDay, ask.toDay, Key({"C", chapter, v})).Count();
        if (machines > 0) counted.emplace_back(chapter, machines);
    }
    std::sort(counted.begin(), counted.end(), [](const auto& a, const auto& b) {
        // When just one name is empty, the other goes first, so "unknown" ends the list; the rest
        // are in natural order, "2" before "10".
        if (a.first.empty() != b.first.empty()) return b.first.empty();
        return NaturalLess(a.first, b.first);
    });
    json list = json::array();
    for (const auto& [chapter, machines] : counted) {
        list.push_back({{"chapter", Label(chapter)},
                        {"machines", machines},
                        {"share", Share(static_cast<std::uint64_t>(machines), static_cast<std::uint64_t>(players))}});
    }
    json answer = RangeOf(ask);
    answer["chapters"] = std::move(list);
    SayExactFrom(days, ask, answer);
    return answer;
}

json Oracle::Sessions(const Days& days, const Ask& ask) const
{
    const std::string v = VersionKey(ask);
    std::vector<std::int64_t> lengths;
    // Takes the sessions that started in the range; one that began the evening before is left out
    // even if it ran into it.
    for (auto day = days.lower_bound(ask.fromDay); day != days.end() && day->first <= ask.toDay; ++day) {
        const auto found = day->second.lengths.find(v);
        if (found != day->second.lengths.end())
            lengths.insert(lengths.end(), found->second.begin(), found->second.end());
    }
    std::sort(lengths.begin(), lengths.end());
    const auto sessions = static_cast<std::int64_t>(lengths.size());
    const std::int64_t machines = UnionOf(days, ask.fromDay, ask.toDay, Key({"S", v})).Count();
    json distribution = json::array();
    for (std::size_t i = 0; i < std::size(kBuckets); ++i) {
        // The lower bound is included and the upper one is not. The last bucket has no upper
        // bound, which -1 stands for.
        const std::int64_t low = i == 0 ? 0 : kBounds[i - 1];
        const std::int64_t high = i < std::size(kBounds) ? kBounds[i] : -1;
        const auto count = std::count_if(lengths.begin(), lengths.end(), [&](std::int64_t seconds) {
            return seconds >= low && (high < 0 || seconds < high);
        });
        distribution.push_back({{"length", kBuckets[i]},
                                {"sessions", count},
                                {"share", sessions == 0 ? 0.0 : static_cast<double>(count) / sessions}});
    }
    json answer = RangeOf(ask);
    answer["sessions"] = sessions;
    answer["machines"] = machines;
    answer["sessions_per_machine"] = machines == 0 ? 0.0 : static_cast<double>(sessions) / machines;
    // Without sessions there is no median, and null says so; 0 would claim sessions of no length.
    if (lengths.empty()) {
        answer["median_seconds"] = nullptr;
    } else {
        // With an even number, the mean of the two in the middle: 600 and 900 give 750. The
        // lengths have to be sorted by now.
        const std::size_t middle = lengths.size() / 2;
        answer["median_seconds"] = lengths.size() % 2 == 1
            ? static_cast<double>(lengths[middle])
            : (static_cast<double>(lengths[middle - 1]) + static_cast<double>(lengths[middle])) / 2;
    }
    answer["distribution"] = std::move(distribution);
    answer["gap_minutes"] = 30;
    SayExactFrom(days, ask, answer);
    return answer;
}

json Oracle::Hardware(const Days& days, const Ask& ask) const
{
    const std::string v = VersionKey(ask);
    const Machines range = UnionOf(days, ask.fromDay, ask.toDay, Key({"A", v}));
    // The snapshots count hardware for all versions together only. A question about one version
    // therefore leaves the frozen days out, of the total as well as of the facets, so that the
    // shares still fit.
    const bool older = !ask.version && range.older > 0;
    const std::int64_t total = older ? range.Count() : static_cast<std::int64_t>(range.kept.size());
    const auto facts = LatestFacts(ask.game);
    std::map<std::string, std::map<std::string, std::int64_t>> counts;
    for (const int machine : range.kept) {
        // A live machine counts once, with the newest hardware it told, even if it told that
        // outside the range or with another version.
        const auto values = FacetValues(facts.at(machine));
        for (std::size_t f = 0; f < kFacets.size(); ++f) counts[std::string(kFacets[f])][values[f]] += 1;
    }
    if (older) {
        for (auto day = days.lower_bound(ask.fromDay); day != days.end() && day->first <= ask.toDay; ++day) {
            // Live days are skipped here, as their machines were counted above.
            if (!day->second.frozen) continue;
            for (const auto& [key, count] : day->second.counts) {
                if (!key.starts_with("F\x1e")) continue;
                // The search starts behind the tag and its separator, so it finds the end of the
                // facet's name; all that follows is the value.
                const auto cut = key.find('\x1e', 2);
                counts[key.substr(2, cut - 2)][key.substr(cut + 1)] += count;
            }
        }
    }
    struct Entry {
        std::string label;
        std::string detail;
        std::int64_t machines;
    };
    std::map<std::string, std::vector<Entry>> facets;
    for (const auto& [facet, values] : counts) {
        auto& entries = facets[facet];
        for (const auto& [value, machines] : values) {
            // This facet's value holds two texts in one, the locale and the language, which the
            // answer shows apart.
            if (facet == "locale_language") {
                const auto cut = value.find(kFacetPartSeparator);
                entries.push_back(
                    {value.substr(0, cut), cut == std::string::npos ? "" : value.substr(cut + 1), machines});
            } else {
                entries.push_back({value, "", machines});
            }
        }
        // Long lists keep their ten largest entries, and the rest are summed up as "other". Ties
        // are settled by label, so that it is certain which entry comes tenth; twelve entries
        // leave eleven rows.
        if ((facet == "processor_model" || facet == "resolution") && entries.size() > 10) {
            std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
                return a.machines != b.machines ? a.machines > b.machines : a.label < b.label;
            });
            Entry other{"other", "", 0};
            for (std::size_t i = 10; i < entries.size(); ++i) other.machines += entries[i].machines;
            entries.resize(10);
            entries.push_back(other);
        }
    }
    // Versions are counted from the active machines and not from their hardware: a machine that
    // played two versions in the range counts in both.
    for (const std::string& version : VersionsOf(days)) {
        if (ask.version && version != *ask.version) continue;
        const Machines played = UnionOf(days, ask.fromDay, ask.toDay, Key({"A", version}));
        const std::int64_t machines = older ? played.Count() : static_cast<std::int64_t>(played.kept.size());
        if (machines > 0) facets["game_version"].push_back({version, "", machines});
    }
    json out = json::object();
    std::vector<std::string> names(kFacets.begin(), kFacets.end());
    names.push_back("game_version");
    for (const std::string& facet : names) {
        // Creates the facet if it had no entries, so each name appears in the answer, if need be
        // with an empty list.
        auto& entries = facets[facet];
        // Memory keeps the order of its buckets, and a label that is not among them ranks behind
        // all. Elsewhere the largest count comes first, equal counts go by name, and "unknown" and
        // "other" stay at the end whatever their size.
        std::sort(entries.begin(), entries.end(), [&facet](const Entry& a, const Entry& b) {
            if (facet == "memory") {
                auto rank = [](const Entry& entry) {
                    return std::find(kMemoryBuckets.begin(), kMemoryBuckets.end(), entry.label)
                        - kMemoryBuckets.begin();
                };
                return rank(a) < rank(b);
            }
            auto last = [](const Entry& entry) { return entry.label.empty() || entry.label == "other"; };
            if (last(a) != last(b)) return last(b);
            if (a.machines != b.machines) return a.machines > b.machines;
            return NaturalLess(a.label, b.label);
        });
        json list = json::array();
        for (const Entry& entry : entries) {
            // The total cannot be 0 here, as an entry exists only when at least one machine was
            // counted.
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
        out[facet] = std::move(list);
    }
    json answer = RangeOf(ask);
    answer["machines"] = total;
    answer["facets"] = std::move(out);
    SayExactFrom(days, ask, answer);
    return answer;
}

json Oracle::Messages(const Days& days, const Ask& ask) const
{
    const std::string v = VersionKey(ask);
    const bool hideTicks = ask.extra.find("hide_ticks=1") != std::string::npos;
    json list = json::array();
    std::int64_t texts = 0;
    // The set drops the empty text's double from the pool and gives the messages in the order of
    // their bytes.
    for (const std::string& text : std::set<std::string>(kMessages.begin(), kMessages.end())) {
        if (text.empty() || (hideTicks && text == "Tick")) continue;
        const std::int64_t reports = SumOf(days, ask.fromDay, ask.toDay, Key({"MR", text, v}));
        // A text that is missing from the range is left out, even if it was seen before.
        if (reports == 0) continue;
        ++texts;
        std::int64_t first = -1;
        std::int64_t last = -1;
        // First and last sight are looked for on all days and in all versions, so "new" means that
        // the text was never seen before the range, not merely absent from this version.
        for (const auto& [number, day] : days) {
            if (day.Count(Key({"MR", text, kAll})) == 0) continue;
            if (first < 0) first = number;
            last = number;
        }
        list.push_back({{"text", text},
                        {"reports", reports},
                        {"machines", UnionOf(days, ask.fromDay, ask.toDay, Key({"M", text, v})).Count()},
                        {"first_seen", DayText(first)},
                        {"last_seen", DayText(last)},
                        {"new", first >= ask.fromDay}});
    }
    json answer = RangeOf(ask);
    answer["search"] = "";
    answer["hide_ticks"] = hideTicks;
    answer["texts"] = texts;
    answer["messages"] = std::move(list);
    SayExactFrom(days, ask, answer);
    return answer;
}

json Oracle::Retention(const Days& days, const Ask& ask, std::int64_t today) const
{
    // Weeks are the default; only cohort=day in the extra parameters changes that.
    const bool weeks = ask.extra.find("cohort=day") == std::string::npos;
    constexpr std::int64_t kReturns[] = {1, 7, 30};
    // Goes back to the Monday of the week. Day 0 was a Thursday, so day 4 is a Monday: for day 10,
    // (10 - 4) % 7 = 6 and the week starts on day 4. Adding 7 before the second remainder keeps it
    // from being negative for days before day 4.
    auto cohortOf = [weeks](std::int64_t day) { return weeks ? day - (((day - 4) % 7) + 7) % 7 : day; };
    const std::int64_t step = weeks ? 7 : 1;
    const std::string fresh = Key({"N"});
    const std::string active = Key({"A", kAll});
    json cohorts = json::array();
    for (std::int64_t start = cohortOf(ask.fromDay); start <= ask.toDay; start += step) {
        // The first and the last cohort are cut to the range, so they may be shorter than a week.
        const std::int64_t first = std::max(start, ask.fromDay);
        const std::int64_t last = std::min(start + step - 1, ask.toDay);
        std::int64_t size = 0;
        std::int64_t returned[3] = {};
        bool lost[3] = {};
        for (std::int64_t number = first; number <= last; ++number) {
            const auto day = days.find(number);
            if (day == days.end() || day->second.Count(fresh) == 0) continue;
            size += day->second.Count(fresh);
            for (std::size_t i = 0; i < 3; ++i) {
                const auto back = days.find(number + kReturns[i]);
                // Nobody active on the return day, or a day still to come, adds nothing. The test
                // comes before the one for frozen days, so a day without anyone is a known zero
                // and not a lost one.
                if (back == days.end() || back->second.Count(active) == 0 || number + kReturns[i] > today) continue;
                // Who came back is found by comparing members, and a frozen day on either side has
                // only a number; one such pair makes the cohort's figure unknown.
                if (day->second.frozen || back->second.frozen) {
                    lost[i] = true;
                    continue;
                }
                // Both counts were found to be above 0 on live days, so both sets exist and at()
                // cannot throw. Only a return on that very day counts: a machine back on the sixth
                // day is not in day_7.
                for (const int machine : day->second.sets.at(fresh)) {
                    returned[i] += back->second.sets.at(active).contains(machine) ? 1 : 0;
                }
            }
        }
        json entry = {{"cohort", DayText(first)}, {"last_day", DayText(last)}, {"machines", size}};
        for (std::size_t i = 0; i < 3; ++i) {
            // Not yet (null), no longer known ("expired"), or known.
            const std::string key = "day_" + std::to_string(kReturns[i]);
            // The whole cohort must have had its time: with its last day at 100, day_7 stays null
            // until today is 107. This comes before "expired", so a cohort that is still open is
            // never called lost.
            if (last + kReturns[i] > today) {
                entry[key] = nullptr;
            } else if (lost[i]) {
                entry[key] = "expired";
            } else {
                entry[key] = {{"machines", returned[i]},
                              {"share", Share(static_cast<std::uint64_t>(returned[i]), static_cast<std::uint64_t>(size))}};
            }
        }
        cohorts.push_back(std::move(entry));
    }
    json answer = RangeOf(ask);
    // Retention looks at all versions together, so a version in the question is not repeated.
    answer["version"] = nullptr;
    answer["cohort"] = weeks ? "week" : "day";
    answer["cohorts"] = std::move(cohorts);
    SayExactFrom(days, ask, answer);
    return answer;
}

json Oracle::Compare(const Days& days, const Ask& ask) const
{
    json sides = json::array();
    std::vector<std::map<std::string, std::int64_t>> funnels;
    // The comparing function has to be handed over, as a set built without it would hold a null
    // pointer.
    std::set<std::string, decltype(&NaturalLess)> chapters(&NaturalLess);
    // The two sides are fixed, so this answer fits only a question that compares 1.0 with 1.1 in
    // this order.
    for (const std::string& version : {std::string("1.0"), std::string("1.1")}) {
        // Each side is the same question asked for one version, so the funnel and the sessions are
        // those of the single answers.
        Ask one = ask;
        one.version = version;
        const json funnel = Chapters(days, one);
        const json sessions = Sessions(days, one);
        // The reference is used only until the end of this round; the next emplace_back may move
        // the elements.
        auto& counts = funnels.emplace_back();
        for (const json& chapter : funnel["chapters"]) {
            counts[chapter["chapter"].get<std::string>()] = chapter["machines"].get<std::int64_t>();
            chapters.insert(chapter["chapter"].get<std::string>());
        }
        sides.push_back({{"version", version},
                         {"machines", UnionOf(days, ask.fromDay, ask.toDay, Key({"A", version})).Count()},
                         {"sessions", sessions["sessions"]},
                         {"median_seconds", sessions["median_seconds"]},
                         {"distribution", sessions["distribution"]}});
    }
    std::vector<std::string> order(chapters.begin(), chapters.end());
    // Moves "unknown" behind the named chapters and leaves their natural order as it was.
    std::stable_partition(order.begin(), order.end(), [](const std::string& c) { return c != "unknown"; });
    json rows = json::array();
    // The machines of the last named chapter on each side, from which the next drop is reckoned.
    std::optional<std::int64_t> before[2];
    for (const std::string& chapter : order) {
        json row = {{"chapter", chapter}};
        for (std::size_t side = 0; side < 2; ++side) {
            const auto found = funnels[side].find(chapter);
            // A chapter that only the other side reached counts 0 here, which is a drop of 1 from
            // a chapter that had machines.
            const std::int64_t machines = found == funnels[side].end() ? 0 : found->second;
            const auto total = sides[side]["machines"].get<std::int64_t>();
            json drop = nullptr;
            // From 10 machines to 7 the drop is 0.3, and it is negative when a later chapter has
            // more. It stays null in the first row, after a chapter with 0 and for "unknown",
            // which has no place in the order.
            if (before[side] && *before[side] > 0 && chapter != "unknown") {
                drop = 1.0 - static_cast<double>(machines) / static_cast<double>(*before[side]);
            }
            row[side == 0 ? "a" : "b"] = {
                {"machines", machines},
                {"share", Share(static_cast<std::uint64_t>(machines), static_cast<std::uint64_t>(total))},
                {"drop", drop}};
            if (chapter != "unknown") before[side] = machines;
        }
        rows.push_back(std::move(row));
    }
    json answer = RangeOf(ask);
    answer["version"] = nullptr;
    answer["a"] = sides[0];
    answer["b"] = sides[1];
    answer["chapters"] = std::move(rows);
    SayExactFrom(days, ask, answer);
    return answer;
}

bool Oracle::LiveIsExact(const std::string& game, std::int64_t nowMs) const
{
    // Stays false while the game has a report later than the clock, as happens after a step back;
    // forgotten reports count as well.
    return std::none_of(entries_.begin(), entries_.end(),
                        [&](const Entry& entry) { return entry.game == game && entry.at > nowMs; });
}

json Oracle::Live(const Ask& ask, std::int64_t nowMs) const
{
    const std::int64_t last = nowMs / kMinute;
    // Sixty minutes in all, the current one included.
    const std::int64_t first = last - 59;
    std::map<std::int64_t, std::pair<std::int64_t, std::set<int>>> minutes;
    std::set<int> all;
    std::int64_t reports = 0;
    for (const Entry& entry : entries_) {
        const std::int64_t minute = entry.at / kMinute;
        // Minutes after the current one are left out, so reports from before a step back of the
        // clock do not appear.
        if (entry.forgotten || entry.game != ask.game || minute < first || minute > last) continue;
        auto& [count, machines] = minutes[minute];
        ++count;
        ++reports;
        if (entry.identity >= 0) {
            machines.insert(entry.identity);
            all.insert(entry.identity);
        }
    }
    json list = json::array();
    // Every minute gets its row, with zeros where nothing was received.
    for (std::int64_t minute = first; minute <= last; ++minute) {
        const auto found = minutes.find(minute);
        const std::int64_t day = minute * kMinute / kDay;
        // Minutes since midnight: a day has kDay / kMinute = 1440 of them, so 605 reads as 10:05.
        const std::int64_t inDay = minute - day * (kDay / kMinute);
        char text[32];
        std::snprintf(text, sizeof text, "%sT%02d:%02dZ", DayText(day).c_str(), static_cast<int>(inDay / 60),
                      static_cast<int>(inDay % 60));
        list.push_back({{"minute", text},
                        {"reports", found == minutes.end() ? 0 : found->second.first},
                        {"machines", found == minutes.end() ? 0 : found->second.second.size()}});
    }
    return {{"game", ask.game}, {"minutes", std::move(list)}, {"reports", reports}, {"machines", all.size()}};
}

namespace {

// received_at, machine_hash, chapter, game_version, message, game: as an export row shows
// them (CSV: a missing value as an empty cell).
std::string RowText(const std::vector<std::optional<std::string>>& cells, bool csv)
{
    std::string row;
    for (const auto& cell : cells) {
        // The separator goes by whether the row has text yet, which holds because the first cell,
        // the time, is never empty.
        if (!row.empty()) row += " | ";
        row += cell ? *cell : csv ? "" : "null";
    }
    return row;
}

// The order in which Export lines up its cells; the two have to be changed together, or equal rows
// would differ.
constexpr const char* kCompared[] = {"received_at", "machine_hash", "chapter", "game_version", "message", "game"};

// Reads one line of CSV, so a quoted cell may hold commas but no line break. An empty line gives
// one empty cell.
std::vector<std::string> CsvCells(const std::string& line)
{
    std::vector<std::string> cells(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // Two quotes inside a quoted cell stand for one, so the second is skipped; "a,
            // ""quoted"" text" is read as a, "quoted" text. A single quote ends the quoting.
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                cells.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                cells.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            cells.emplace_back();
        } else {
            cells.back() += c;
        }
    }
    return cells;
}

}  // namespace

json Oracle::Export(const Ask& ask) const
{
    const bool csv = ask.path == "/export.csv";
    std::vector<std::string> rows;
    for (const Entry& entry : entries_) {
        const std::int64_t day = entry.at / kDay;
        // Unlike the daily figures, the export needs the raw rows, so expired reports are missing
        // here although their days still count elsewhere.
        if (entry.forgotten || entry.rawGone || entry.game != ask.game || day < ask.fromDay || day > ask.toDay)
            continue;
        if (ask.version && entry.version != *ask.version) continue;
        std::optional<std::string> hash;
        // The export shows the keyed form of the hash, so the same function has to be used here as
        // on the server.
        if (entry.machine >= 0) hash = keyedId_(Md5Of(entry.machine));
        rows.push_back(RowText({IsoTime(entry.at), hash, entry.chapter, entry.versionColumn,
                                entry.message.empty() ? std::nullopt : std::optional(entry.message), entry.game},
                               csv));
    }
    // Sorted as ExportRows sorts its own, so the order in which the server writes the rows is not
    // compared.
    std::sort(rows.begin(), rows.end());
    return rows;
}

std::vector<std::string> ExportRows(const std::string& body, bool csv)
{
    std::vector<std::string> rows;
    // A CSV may begin with a byte order mark; left in place, it would become part of the first
    // column's name.
    std::istringstream lines(csv && body.starts_with("\xEF\xBB\xBF") ? body.substr(3) : body);
    std::string line;
    std::vector<std::size_t> columns;
    while (std::getline(lines, line)) {
        // getline cuts at the line feed only, and a carriage return left behind would stick to the
        // last cell.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        std::vector<std::optional<std::string>> cells;
        if (csv) {
            const auto all = CsvCells(line);
            // The first line that is not empty is the header. Columns are found by name, so their
            // order is free and further ones are ignored.
            if (columns.empty()) {
                for (const char* name : kCompared) {
                    columns.push_back(static_cast<std::size_t>(std::find(all.begin(), all.end(), name) - all.begin()));
                }
                continue;
            }
            for (const std::size_t column : columns) {
                // A name the header lacks got the position after the last column, which shows up
                // here as "(missing)" and makes the rows differ.
                cells.emplace_back(column < all.size() ? all[column] : "(missing)");
            }
        } else {
            const json object = json::parse(line);
            for (const char* name : kCompared) {
                // A key that is missing throws, while one that is null becomes an empty cell: the
                // export has to name every field.
                const json& value = object.at(name);
                cells.push_back(value.is_null() ? std::nullopt : std::optional(value.get<std::string>()));
            }
        }
        rows.push_back(RowText(cells, csv));
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Returns the path and the two values of the first difference found, such as ".days[2].machines:
// expected 3, got 2", and an empty text when there is none.
std::string Difference(const json& expected, const json& actual, const std::string& where)
{
    const std::string at = where.empty() ? "the answer" : where;
    // Numbers come before the check of types, as JSON tells 0 from 0.0. The tolerance grows with
    // the expected value but is at least 1e-9, so shares may differ by rounding while counts may
    // not.
    if (expected.is_number() && actual.is_number()) {
        const double a = expected.get<double>();
        const double b = actual.get<double>();
        if (std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(a))) return "";
        return at + ": expected " + expected.dump() + ", got " + actual.dump();
    }
    if (expected.type() != actual.type()) return at + ": expected " + expected.dump() + ", got " + actual.dump();
    if (expected.is_object()) {
        // The counts first: a difference there says more than one in a list beside them.
        for (const char* key : {"reports", "machines", "days", "sessions", "chapters", "messages", "cohorts"}) {
            if (!expected.contains(key) || !actual.contains(key)) continue;
            if (std::string found = Difference(expected[key], actual[key], at + "." + key); !found.empty())
                return found;
        }
        // Goes over the counts once more, which by now are equal or present on one side only; the
        // loop after it finds fields that the answer has too many of.
        for (const auto& [key, value] : expected.items()) {
            if (!actual.contains(key)) return at + "." + key + ": missing (expected " + value.dump() + ")";
            if (std::string found = Difference(value, actual[key], at + "." + key); !found.empty()) return found;
        }
        for (const auto& [key, value] : actual.items()) {
            if (!expected.contains(key)) return at + "." + key + ": not expected (got " + value.dump() + ")";
        }
        return "";
    }
    if (expected.is_array()) {
        // The common part first, so a wrong entry is named by its index; a differing length is
        // reported only when all shared entries agree.
        for (std::size_t i = 0; i < std::min(expected.size(), actual.size()); ++i) {
            if (std::string found = Difference(expected[i], actual[i], at + "[" + std::to_string(i) + "]");
                !found.empty())
                return found;
        }
        if (expected.size() != actual.size()) {
            return at + ": expected " + std::to_string(expected.size()) + " entries, got "
                + std::to_string(actual.size()) + ": expected " + expected.dump() + ", got " + actual.dump();
        }
        return "";
    }
    return expected == actual ? "" : at + ": expected " + expected.dump() + ", got " + actual.dump();
}

}  // namespace history
