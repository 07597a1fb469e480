/*
 * Adds the reports of a range of ids to the stored roll-ups. FoldReports reads the chunk and
 * splits it by game, and one GameFold for each game loads the machines and messages it meets,
 * counts the reports in memory, joins them into sessions and then writes the tables. Versions,
 * machines and messages are numbered within a game, while chapters share one numbering across the
 * games. Stored counts are added to, so a range folded a second time would count twice.
 */
#include "Fold.h"

#include "Clock.h"
#include "Contribution.h"
#include "DaySets.h"
#include "Facets.h"
#include "MachineSet.h"
#include "SessionLengths.h"
#include "TextHash.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>

namespace {

// Rows per multi-row statement: a round trip for many rows on PostgreSQL, within SQLite's
// limit of parameters.
constexpr std::size_t kRowsPerStatement = 400;

std::optional<std::string> OptionalText(const SqlValue& value)
{
    return AsText(value);
}

// A null must stay apart from 0, which is a real value here: windowed 0 means full screen.
std::optional<std::int64_t> OptionalInteger(const SqlValue& value)
{
    if (IsNull(value)) return std::nullopt;
    return AsInteger(value);
}

// Runs "head (?, ...), (?, ...) tail" for rows of `columns` values each, many rows a
// statement.
void PutRows(SqlConnection& db, std::string_view head, std::size_t columns, std::string_view tail,
             const std::vector<SqlParam>& values)
{
    // The values lie row after row, so their number must be a multiple of columns. With 900 rows
    // the loop sends 400, 400 and 100; with none it sends nothing.
    const std::size_t rows = values.size() / columns;
    std::string row = "(";
    for (std::size_t i = 0; i < columns; ++i) row += i == 0 ? "?" : ", ?";
    row += ")";
    for (std::size_t first = 0; first < rows; first += kRowsPerStatement) {
        const std::size_t count = std::min(kRowsPerStatement, rows - first);
        std::string sql(head);
        for (std::size_t i = 0; i < count; ++i) sql += (i == 0 ? " " : ", ") + row;
        sql += " ";
        sql += tail;
        const std::span<const SqlParam> part(values.data() + first * columns, count * columns);
        // A full statement has the same text each time and is worth keeping; the rest at the end
        // has a text that depends on its number of rows.
        db.Query(sql, part, count == kRowsPerStatement ? SqlReuse::Keep : SqlReuse::Once);
    }
}

// "column IN (a list given as one JSON array parameter)", for either database: one
// statement whatever the list's length.
std::string InList(SqlDialect dialect, std::string_view column, std::string_view type = "TEXT")
{
    // PostgreSQL hands the array's elements out as text, so they are cast to the column's type
    // there; SQLite's json_each keeps numbers as numbers. The caller binds the array at the place
    // of the question mark.
    return std::string(column)
        + (dialect == SqlDialect::Sqlite ? " IN (SELECT value FROM json_each(?))"
                                         : " IN (SELECT CAST(value AS " + std::string(type)
                   + ") FROM jsonb_array_elements_text(CAST(? AS jsonb)) value)");
}

// One row of reports. A text the report lacks is '', and an empty hash means that no machine is
// known for it: such a report counts as a report but enters no set and no session.
struct ChunkReport {
    std::int64_t id = 0;
    std::int64_t at = 0;
    std::string game;
    std::string hash;
    std::string version;
    std::string chapter;
    std::string message;  // '': none
    MachineFacts facts;
};

// FoldReports reads these columns by position, so a change of their order must be made there too.
// The CASE gives 1 or 0 for windowed and leaves a null as null.
constexpr const char* kChunkSql = R"sql(
SELECT id, received_at, game, coalesce(machine_hash, ''), coalesce(game_version, ''), coalesce(chapter, ''),
       os_name, os_bits, processor, memory_bytes, screen_width, screen_height,
       CASE WHEN windowed THEN 1 WHEN NOT windowed THEN 0 END, locale, language, coalesce(message, '')
FROM reports WHERE id > ? AND id <= ?)sql";

// LoadMachines reads these by position, from id at 0 to language at 14.
constexpr const char* kMachineColumns = "id, machine_hash, first_day, last_at, last_id, os_name, os_bits, processor, "
                                        "processor_maker, memory_bytes, screen_width, screen_height, windowed, "
                                        "locale, language";

// Adds and removals of one set, applied to its stored members at the end of the chunk.
struct SetChange {
    // A machine may stand here many times, once for each report; the set takes it once.
    std::vector<std::uint32_t> add;
    std::vector<std::uint32_t> remove;
};

// A machine of the chunk, as it stands after the reports counted so far. Id 0 means not numbered
// yet, and the -1 of lastAt and lastId lies before the time of a real report, so that a new
// machine's first report counts as its latest.
struct Machine {
    std::int64_t id = 0;
    bool stored = false;
    std::int64_t firstDay = 0;
    std::int64_t lastAt = -1;
    std::int64_t lastId = -1;
    MachineFacts facts;
    // As stored before the chunk.
    std::optional<std::int64_t> storedFirstDay;
    // Nothing for a machine the chunk brings, which is how NoteMachineChanges knows that it has no
    // old facet values to leave.
    std::optional<MachineFacts> storedFacts;
};

// Times are in milliseconds. The start never moves once the session is open, because it is part of
// the stored key.
struct Session {
    std::int64_t startAt = 0;
    std::int64_t endAt = 0;
    std::int64_t reports = 0;
};

// What the chunk adds for one day and version, until WriteFigures merges in the stored row and
// makes it the new total.
struct Figures {
    std::int64_t reports = 0;
    std::int64_t sessions = 0;
    SessionLengths lengths;
};

// Id 0 means that the text has no number yet; LoadMessages gives it one before a report is
// counted.
struct Message {
    std::int64_t id = 0;
    bool stored = false;
    std::int64_t firstDay = 0;
    std::int64_t lastDay = 0;
};

// Reports without a machine are in the count but not in the set.
struct Minute {
    std::int64_t reports = 0;
    MachineSet machines;
};

std::int64_t Seconds(const Session& session)
{
    // A part of a second is dropped, and a session of one report lasts 0. Taking a length back
    // works only because it is rounded the same way as when it was added.
    return (session.endAt - session.startAt) / 1000;
}

// The chunk's work for one game.
class GameFold {
public:
    // Serves one call of Fold, since the maps are not emptied afterwards. The chapters belong to
    // the caller and are passed from game to game, so that a number given in one is known in the
    // next.
    GameFold(SqlConnection& db, std::string game, std::map<std::string, std::int64_t>& chapters)
        : db_(db), game_(std::move(game)), chapters_(chapters)
    {}

    void Fold(std::vector<const ChunkReport*>& reports);

private:
    std::int64_t VersionId(const std::string& version);
    void LoadMachines(const std::vector<const ChunkReport*>& reports);
    void LoadMessages(const std::vector<const ChunkReport*>& reports);
    void CountReport(const ChunkReport& report, std::int64_t version, Machine* machine);
    void FoldSessions(std::vector<const ChunkReport*>& reports);
    void NoteMachineChanges();
    void WriteMachines();
    void WriteSets();
    void WriteFacets();
    void WriteFigures();
    void WriteSessions();
    void WriteMessages();
    void WriteMinutes();

    // Makes an empty change on first use. Item stays 0 for the kinds that have none; Chapter and
    // Message sets put their number there.
    SetChange& Set(SetKind kind, std::int64_t version, std::int64_t day, std::int64_t item = 0)
    {
        return sets_[{static_cast<std::int64_t>(kind), version, day, item}];
    }
    // The day comes first in the key: WriteFigures takes its range of days from the first and last
    // entries of the map.
    Figures& FiguresOf(std::int64_t day, std::int64_t version) { return figures_[{day, version}]; }

    SqlConnection& db_;
    const std::string game_;
    std::map<std::string, std::int64_t>& chapters_;
    std::map<std::string, std::int64_t> versions_;
    // An empty versions_ can also mean a game without versions, so a flag tells whether the table
    // was read.
    bool versionsRead_ = false;
    // The pointers are to keys of versions_, which a std::map leaves in place as it grows.
    std::vector<std::pair<std::int64_t, const std::string*>> newVersions_;
    std::unordered_map<std::string, Machine> machines_;
    std::int64_t nextMachine_ = 1;
    // Keyed by kind, version, day and item.
    std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>, SetChange> sets_;
    // Keyed by facet, value and block of machine numbers.
    std::map<std::tuple<std::string, std::string, std::int64_t>, SetChange> facets_;
    std::map<std::pair<std::int64_t, std::int64_t>, Figures> figures_;
    // Machine and day, one entry for each report; WriteMachines drops the repeats.
    std::vector<std::pair<std::int64_t, std::int64_t>> machineDays_;
    // Sessions to write, by machine, version and start (the start as stored: the key).
    std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t>, Session> sessions_;
    std::unordered_map<std::string, Message> messages_;
    // Reports per version, day and message.
    std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t>, std::int64_t> messageReports_;
    // Ordered by minute, so that the last entry is the chunk's newest.
    std::map<std::int64_t, Minute> minutes_;
};

// Gives a version's number within the game, and a new one to a version not met before. An absent
// version is the text '' and gets a number like the others.
std::int64_t GameFold::VersionId(const std::string& version)
{
    if (!versionsRead_) {
        for (const SqlRow& row : db_.Query("SELECT id, version FROM versions WHERE game = ?", {game_})) {
            versions_[AsText(row[1]).value_or("")] = AsInteger(row[0]);
        }
        versionsRead_ = true;
    }
    const auto found = versions_.find(version);
    if (found != versions_.end()) return found->second;
    std::int64_t id = 0;
    // The next number is one above the highest: after 1, 2 and 5 comes 6. The first is 1, so that
    // 0 stays free for kAllVersions.
    for (const auto& [text, number] : versions_) id = std::max(id, number);
    const auto added = versions_.emplace(version, id + 1).first;
    newVersions_.emplace_back(id + 1, &added->first);
    return id + 1;
}

// Fills machines_ with each machine the chunk names, stored or new, so that the later steps can
// look a hash up with at() and not miss.
void GameFold::LoadMachines(const std::vector<const ChunkReport*>& reports)
{
    nlohmann::json hashes = nlohmann::json::array();
    for (const ChunkReport* report : reports) {
        if (report->hash.empty() || machines_.contains(report->hash)) continue;
        // The placeholder makes sure that a hash is asked for once, however many reports carry it.
        machines_.emplace(report->hash, Machine{});
        hashes.push_back(report->hash);
    }
    // Texts were decoded to UTF-8 on the way in.
    const std::string list = hashes.dump();
    for (const SqlRow& row : db_.Query(std::string("SELECT ") + kMachineColumns + " FROM machines WHERE game = ? AND "
                                           + InList(db_.Dialect(), "machine_hash"),
                                       {game_, list})) {
        Machine& machine = machines_.at(AsText(row[1]).value_or(""));
        machine.id = AsInteger(row[0]);
        machine.stored = true;
        machine.firstDay = AsInteger(row[2]);
        machine.lastAt = AsInteger(row[3]);
        machine.lastId = AsInteger(row[4]);
        machine.facts = MachineFacts{OptionalText(row[5]),     OptionalInteger(row[6]),  OptionalText(row[7]),
                                     OptionalText(row[8]),     OptionalInteger(row[9]),  OptionalInteger(row[10]),
                                     OptionalInteger(row[11]), OptionalInteger(row[12]), OptionalText(row[13]),
                                     OptionalText(row[14])};
        // Kept apart from the working values, which the reports change, so that NoteMachineChanges
        // can compare the two.
        machine.storedFirstDay = machine.firstDay;
        machine.storedFacts = machine.facts;
    }
    // Read after the placeholders are filled: the numbers of new machines go on from the highest
    // one stored for the game.
    nextMachine_ =
        AsInteger(db_.Query("SELECT coalesce(max(id), 0) FROM machines WHERE game = ?", {game_}).at(0)[0]) + 1;
    // New machines are numbered in the order of their first report in the chunk.
    for (const ChunkReport* report : reports) {
        if (report->hash.empty()) continue;
        Machine& machine = machines_.at(report->hash);
        // Passes over stored machines and those already numbered by an earlier report of the
        // chunk.
        if (machine.stored || machine.id != 0) continue;
        machine.id = nextMachine_++;
        // Only a first value: CountReport lowers it if a later entry of the chunk has an earlier
        // day.
        machine.firstDay = report->at / kDayMs;
    }
}

// The chunk's texts: their numbers, and when each was first and last seen.
void GameFold::LoadMessages(const std::vector<const ChunkReport*>& reports)
{
    nlohmann::json hashes = nlohmann::json::array();
    for (const ChunkReport* report : reports) {
        if (report->message.empty() || messages_.contains(report->message)) continue;
        messages_.emplace(report->message, Message{});
        // The query looks for hashes, but a row is matched by its text, because two texts can
        // share a hash.
        hashes.push_back(TextHash(report->message));
    }
    // Without a text in the chunk, the two queries below are saved.
    if (messages_.empty()) return;
    const std::string list = hashes.dump();
    for (const SqlRow& row : db_.Query("SELECT id, text, first_day, last_day FROM messages WHERE game = ? AND "
                                           + InList(db_.Dialect(), "text_hash", "BIGINT"),
                                       {game_, list})) {
        const auto found = messages_.find(AsText(row[1]).value_or(""));
        if (found == messages_.end()) continue;  // another text of the same hash
        found->second = Message{AsInteger(row[0]), true, AsInteger(row[2]), AsInteger(row[3])};
    }
    std::int64_t next =
        AsInteger(db_.Query("SELECT coalesce(max(id), 0) FROM messages WHERE game = ?", {game_}).at(0)[0]) + 1;
    for (const ChunkReport* report : reports) {
        if (report->message.empty()) continue;
        Message& message = messages_.at(report->message);
        const std::int64_t day = report->at / kDayMs;
        // A text without a stored row starts and ends on this report's day; the two lines below
        // then widen the span for new and stored texts alike.
        if (message.id == 0) message = Message{next++, false, day, day};
        message.firstDay = std::min(message.firstDay, day);
        message.lastDay = std::max(message.lastDay, day);
    }
}

// Counts one report in memory. The plain counts go through ApplyContribution, the memberships of
// its machine through Set. A report with a text changes five counts: two figures, two of the
// message, one of the minute; without a text it changes three.
void GameFold::CountReport(const ChunkReport& report, std::int64_t version, Machine* machine)
{
    const std::int64_t day = report.at / kDayMs;
    const Message* message = report.message.empty() ? nullptr : &messages_.at(report.message);
    const Contribution counts = ContributionOf(report.at, version, message ? std::optional(message->id) : std::nullopt);
    ApplyContribution(
        counts, +1, [this](std::int64_t d, std::int64_t v, std::int64_t n) { FiguresOf(d, v).reports += n; },
        [this](std::int64_t v, std::int64_t d, std::int64_t m, std::int64_t n) {
            messageReports_[{v, d, m}] += n;
        },
        [this](std::int64_t m, std::int64_t n) { minutes_[m].reports += n; });
    // ApplyContribution has already made this entry; here it is fetched again for its set of
    // machines.
    Minute& minute = minutes_[counts.minute];
    // What follows needs a machine. A report without one therefore also brings no new chapter into
    // the table.
    if (machine == nullptr) return;
    // The sets hold 32-bit numbers, so a game's machine numbers must fit in 32 bits.
    const auto number = static_cast<std::uint32_t>(machine->id);
    minute.machines.Add(number);
    if (message != nullptr) {
        for (const std::int64_t v : {version, kAllVersions})
            Set(SetKind::Message, v, day, message->id).add.push_back(number);
    }
    auto [chapter, added] = chapters_.emplace(report.chapter, 0);
    // The entry was made with 0, which does not disturb the search for the highest number: with 1
    // to 3 known, the new chapter gets 4. It is stored at once, not with the other tables at the
    // end, and the shared map keeps it from being stored again for another game.
    if (added) {
        std::int64_t id = 0;
        for (const auto& [text, known] : chapters_) id = std::max(id, known);
        chapter->second = id + 1;
        db_.Query("INSERT INTO chapters (id, chapter) VALUES (?, ?)", {chapter->second, report.chapter});
    }
    for (const std::int64_t v : {version, kAllVersions}) {
        Set(SetKind::Active, v, day).add.push_back(number);
        Set(SetKind::Chapter, v, day, chapter->second).add.push_back(number);
    }
    machineDays_.emplace_back(machine->id, day);
    // A late report can move the first day back; the sets of new machines follow in
    // NoteMachineChanges.
    machine->firstDay = std::min(machine->firstDay, day);
    // The latest report's facts (by time, then id); a fact it lacks stays as it was.
    if (std::tie(report.at, report.id) > std::tie(machine->lastAt, machine->lastId)) {
        machine->facts.TakeNewer(report.facts);
        machine->lastAt = report.at;
        machine->lastId = report.id;
    } else {
        // For a report older than the latest, the roles are turned round: its facts are the base
        // and the machine's lie over them, so it only fills gaps. If the machine has 8 GiB and no
        // locale, and the old report says 4 GiB and German_Germany, the result is 8 GiB and
        // German_Germany.
        MachineFacts older = report.facts;
        older.TakeNewer(machine->facts);
        machine->facts = older;
    }
}

// Each machine's reports of one version in time order: a report more than the gap after
// the one before it (or after the end of the machine's last session, for its first
// report here) starts a new session.
void GameFold::FoldSessions(std::vector<const ChunkReport*>& reports)
{
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>> keyed;  // machine, version, at, id
    for (const ChunkReport* report : reports) {
        if (report->hash.empty()) continue;
        keyed.emplace_back(machines_.at(report->hash).id, VersionId(report->version), report->at, report->id);
    }
    // The order of the tuple puts the reports of one machine and version side by side, by time and
    // then id. The loop below depends on both.
    std::sort(keyed.begin(), keyed.end());
    // Only stored machines can have stored sessions, so new ones are not asked for.
    nlohmann::json known = nlohmann::json::array();
    for (const auto& [id, machine] : machines_) {
        if (machine.stored) known.push_back(machine.id);
    }
    const std::string list = known.dump();
    // The last session of each machine and version, by its start.
    std::map<std::pair<std::int64_t, std::int64_t>, Session> last;
    // One row for each machine and version: the session that a report of this chunk may still
    // continue.
    for (const SqlRow& row :
         db_.Query("SELECT machine_id, version_id, start_at, end_at, reports FROM sessions s "
                   "WHERE game = ? AND start_at = (SELECT max(start_at) FROM sessions t WHERE t.game = s.game "
                   "AND t.machine_id = s.machine_id AND t.version_id = s.version_id) AND "
                       + InList(db_.Dialect(), "machine_id", "BIGINT"),
                   {game_, list})) {
        last[{AsInteger(row[0]), AsInteger(row[1])}] = Session{AsInteger(row[2]), AsInteger(row[3]), AsInteger(row[4])};
    }
    // Books a finished or still open session. Before is its stored form if it had one. Then only
    // its length is exchanged: growing from 10 to 25 minutes takes out 600 seconds and adds 1500.
    // Without a before it is a new session, and its machine joins the day's starts.
    auto record = [&](std::int64_t machine, std::int64_t version, const Session& session, const Session* before) {
        // The chunk did not touch the stored session, so its figures already stand.
        if (before != nullptr && before->endAt == session.endAt && before->reports == session.reports) return;
        // A session counts whole on the day it started, even past midnight. Since the start is
        // fixed, the old length is taken from the same day that the new one goes to.
        const std::int64_t day = session.startAt / kDayMs;
        for (const std::int64_t v : {version, kAllVersions}) {
            Figures& figures = FiguresOf(day, v);
            if (before != nullptr) {
                figures.lengths.Add(Seconds(*before), -1);
            } else {
                figures.sessions += 1;
                Set(SetKind::SessionStarts, v, day).add.push_back(static_cast<std::uint32_t>(machine));
            }
            figures.lengths.Add(Seconds(session));
        }
        sessions_[{machine, version, session.startAt}] = session;
    };
    // Each turn handles one machine and version. The inner loop moves i past the whole group, and
    // takes at least the entry it starts from.
    for (std::size_t i = 0; i < keyed.size();) {
        const auto [machine, version, firstAt, firstId] = keyed[i];
        const auto found = last.find({machine, version});
        std::optional<Session> open;
        std::optional<Session> openBefore;  // as it was stored, when it is the stored last one
        if (found != last.end()) {
            // Two copies: open grows with the reports, openBefore stays as stored for the
            // comparison in record.
            open = found->second;
            openBefore = found->second;
        }
        for (; i < keyed.size() && std::get<0>(keyed[i]) == machine && std::get<1>(keyed[i]) == version; ++i) {
            const std::int64_t at = std::get<2>(keyed[i]);
            // A gap of exactly 1,800,000 ms still belongs to the session; one more starts the
            // next. A late report from before the end gives a negative gap and joins too, and the
            // max keeps the end from going back.
            if (open && at - open->endAt <= kSessionGapMs) {
                open->endAt = std::max(open->endAt, at);
                open->reports += 1;
                continue;
            }
            if (open) record(machine, version, *open, openBefore ? &*openBefore : nullptr);
            open = Session{at, at, 1};
            // The session just opened has no stored form; without this it would be booked as a
            // change of the old one.
            openBefore.reset();
        }
        // The group's last session is booked even though a later chunk may continue it; that chunk
        // then finds it stored and exchanges its length.
        if (open) record(machine, version, *open, openBefore ? &*openBefore : nullptr);
    }
}

// The order matters. Both loads come before the counting, which looks machines and texts up with
// at(). FoldSessions still adds to the sets and figures, and NoteMachineChanges to the sets and
// facets, so both run before the writes. The latter also needs each machine's final first day and
// facts, which are known only when all reports are counted.
void GameFold::Fold(std::vector<const ChunkReport*>& reports)
{
    LoadMachines(reports);
    LoadMessages(reports);
    for (const ChunkReport* report : reports) {
        Machine* machine = report->hash.empty() ? nullptr : &machines_.at(report->hash);
        CountReport(*report, VersionId(report->version), machine);
    }
    FoldSessions(reports);
    NoteMachineChanges();
    WriteMachines();
    WriteSets();
    WriteFacets();
    WriteFigures();
    WriteSessions();
    WriteMessages();
    WriteMinutes();
}

// A machine first seen earlier than thought moves to that day's new set; a machine whose
// latest facts changed moves between the values of the facets.
void GameFold::NoteMachineChanges()
{
    for (const auto& [hash, machine] : machines_) {
        const auto number = static_cast<std::uint32_t>(machine.id);
        // For a new machine the stored day is empty and differs from any day, so it is only added.
        // One stored with day 20000 and now seen on 19998 leaves the one set and joins the other.
        if (machine.storedFirstDay != machine.firstDay) {
            if (machine.storedFirstDay)
                Set(SetKind::New, kAllVersions, *machine.storedFirstDay).remove.push_back(number);
            Set(SetKind::New, kAllVersions, machine.firstDay).add.push_back(number);
        }
        if (machine.storedFacts == machine.facts) continue;
        const auto after = FacetValues(machine.facts);
        // The empty texts for a new machine are not compared below; they only give the variable a
        // value.
        const auto before = machine.storedFacts ? FacetValues(*machine.storedFacts) : decltype(after){};
        // The upper bits of the number pick the block: machine 70000 is in block 1, machine 65535
        // in block 0.
        const std::int64_t block = machine.id >> kFacetBlockBits;
        for (std::size_t f = 0; f < kFacets.size(); ++f) {
            // Changed facts need not change a facet: 5 and 7 GiB lie in the same bucket, and the
            // set is left alone.
            if (machine.storedFacts && before[f] == after[f]) continue;
            const std::string facet(kFacets[f]);
            if (machine.storedFacts) facets_[{facet, before[f], block}].remove.push_back(number);
            facets_[{facet, after[f], block}].add.push_back(number);
        }
    }
}

void GameFold::WriteMachines()
{
    // VersionId gave these numbers during the count; they are stored once each.
    for (const auto& [id, version] : newVersions_) {
        db_.Query("INSERT INTO versions (game, id, version) VALUES (?, ?, ?)", {game_, id, *version});
    }
    std::vector<SqlParam> rows;
    // Every machine of the chunk is written, as its last report has usually moved on. An existing
    // row keeps its hash, and the other columns are replaced.
    for (const auto& [hash, machine] : machines_) {
        const MachineFacts& f = machine.facts;
        rows.insert(rows.end(),
                    {game_, machine.id, hash, machine.firstDay, machine.lastAt, machine.lastId, f.osName, f.osBits,
                     f.processor, f.processorMaker, f.memoryBytes, f.screenWidth, f.screenHeight, f.windowed, f.locale,
                     f.language});
    }
    PutRows(db_,
            "INSERT INTO machines (game, id, machine_hash, first_day, last_at, last_id, os_name, os_bits, processor, "
            "processor_maker, memory_bytes, screen_width, screen_height, windowed, locale, language) VALUES",
            16,
            "ON CONFLICT (game, id) DO UPDATE SET first_day = excluded.first_day, last_at = excluded.last_at, "
            "last_id = excluded.last_id, os_name = excluded.os_name, os_bits = excluded.os_bits, "
            "processor = excluded.processor, processor_maker = excluded.processor_maker, "
            "memory_bytes = excluded.memory_bytes, screen_width = excluded.screen_width, "
            "screen_height = excluded.screen_height, windowed = excluded.windowed, locale = excluded.locale, "
            "language = excluded.language",
            rows);
    // unique drops only equal neighbours, so the pairs must be sorted first. Days already stored
    // are passed over by the insert.
    std::sort(machineDays_.begin(), machineDays_.end());
    machineDays_.erase(std::unique(machineDays_.begin(), machineDays_.end()), machineDays_.end());
    rows.clear();
    for (const auto& [machine, day] : machineDays_) rows.insert(rows.end(), {game_, machine, day});
    PutRows(db_, "INSERT INTO machine_days (game, machine_id, day) VALUES", 3, "ON CONFLICT DO NOTHING", rows);
}

// The stored members (none: an empty set), changed.
MachineSet Changed(std::string_view stored, const SetChange& change)
{
    MachineSet set = MachineSet::FromBytes(stored);
    // Removals come first, so a machine that is in both lists ends up in the set.
    for (const std::uint32_t machine : change.remove) set.Remove(machine);
    for (const std::uint32_t machine : change.add) set.Add(machine);
    return set;
}

// The sets' stored members are read a kind and version at a time, over the days the chunk
// touched (a statement for many sets), and written back many rows a statement.
void GameFold::WriteSets()
{
    // The first and last day touched, for each kind and version. Changes on days 3 and 9 read the
    // days 3 to 9; what is read for days between stays unused and is not written back.
    std::map<std::pair<std::int64_t, std::int64_t>, std::pair<std::int64_t, std::int64_t>> spans;
    for (const auto& [key, change] : sets_) {
        const auto& [kind, version, day, item] = key;
        auto [span, added] = spans.try_emplace({kind, version}, day, day);
        span->second = {std::min(span->second.first, day), std::max(span->second.second, day)};
    }
    // Members as stored; none for a day before the retention window, which keeps its count.
    struct Stored {
        std::int64_t machines = 0;
        std::optional<std::string> members;
    };
    std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>, Stored> stored;
    for (const auto& [group, span] : spans) {
        for (SqlRow& row :
             db_.Query("SELECT day, item, machines, members FROM day_sets WHERE game = ? AND kind = ? AND "
                       "version_id = ? AND day BETWEEN ? AND ?",
                       {game_, group.first, group.second, span.first, span.second})) {
            stored[{group.first, group.second, AsInteger(row[0]), AsInteger(row[1])}] = {AsInteger(row[2]),
                                                                                         AsText(row[3])};
        }
    }
    // A deque leaves its strings in place as it grows, so bytes handed to a row stay good until
    // PutRows has run.
    std::deque<std::string> bytes;
    std::vector<SqlParam> rows;
    for (const auto& [key, change] : sets_) {
        const auto& [kind, version, day, item] = key;
        const auto found = stored.find(key);
        if (found != stored.end() && !found->second.members) {
            // A late report of a day whose members were let go (the clock stepped back): its
            // machines count, once each as a day before the window counts them, and no
            // member comes back.
            std::vector<std::uint32_t> added = change.add;
            std::sort(added.begin(), added.end());
            // With 40 machines stored and 7, 7 and 9 added, the count becomes 42. The last value
            // of the row is a null, so the members stay absent.
            const auto machines = found->second.machines + (std::unique(added.begin(), added.end()) - added.begin());
            rows.insert(rows.end(), {game_, kind, version, day, item, static_cast<std::int64_t>(machines), SqlParam()});
            continue;
        }
        const MachineSet set =
            Changed(found == stored.end() ? std::string_view() : std::string_view(*found->second.members), change);
        // An empty set has no row. This happens when the only new machine of a day turns out to
        // have been seen earlier; if no row was stored, the delete finds nothing.
        if (set.Count() == 0) {
            db_.Query("DELETE FROM day_sets WHERE game = ? AND kind = ? AND version_id = ? AND day = ? AND item = ?",
                      {game_, kind, version, day, item});
            continue;
        }
        rows.insert(rows.end(),
                    {game_, kind, version, day, item, static_cast<std::int64_t>(set.Count()),
                     SqlBytes{bytes.emplace_back(set.Bytes())}});
    }
    PutRows(db_, "INSERT INTO day_sets (game, kind, version_id, day, item, machines, members) VALUES", 7,
            "ON CONFLICT (game, kind, version_id, day, item) "
            "DO UPDATE SET machines = excluded.machines, members = excluded.members",
            rows);
}

void GameFold::WriteFacets()
{
    // The blocks touched, for each facet. The query takes all values of the facet in that range,
    // as a machine that changes leaves one value and joins another in the same block.
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> spans;
    for (const auto& [key, change] : facets_) {
        const auto& [facet, value, block] = key;
        auto [span, added] = spans.try_emplace(facet, block, block);
        span->second = {std::min(span->second.first, block), std::max(span->second.second, block)};
    }
    std::map<std::tuple<std::string, std::string, std::int64_t>, std::string> stored;
    for (const auto& [facet, span] : spans) {
        for (SqlRow& row : db_.Query("SELECT value, block, members FROM facet_sets WHERE game = ? AND facet = ? "
                                     "AND block BETWEEN ? AND ?",
                                     {game_, facet, span.first, span.second})) {
            stored[{facet, AsText(row[0]).value_or(""), AsInteger(row[1])}] = AsText(row[2]).value_or("");
        }
    }
    std::deque<std::string> bytes;
    std::vector<SqlParam> rows;
    for (const auto& [key, change] : facets_) {
        const auto& [facet, value, block] = key;
        const auto found = stored.find(key);
        const MachineSet set = Changed(found == stored.end() ? std::string_view() : found->second, change);
        // The last machine of this block has left the value, so the row goes and the value is no
        // longer listed for it.
        if (set.Count() == 0) {
            db_.Query("DELETE FROM facet_sets WHERE game = ? AND facet = ? AND value = ? AND block = ?",
                      {game_, facet, value, block});
            continue;
        }
        rows.insert(rows.end(),
                    {game_, facet, value, block, static_cast<std::int64_t>(set.Count()),
                     SqlBytes{bytes.emplace_back(set.Bytes())}});
    }
    PutRows(db_, "INSERT INTO facet_sets (game, facet, value, block, machines, members) VALUES", 6,
            "ON CONFLICT (game, facet, value, block) DO UPDATE SET machines = excluded.machines, "
            "members = excluded.members",
            rows);
}

void GameFold::WriteFigures()
{
    // The first and last entries are taken below, which an empty map does not have.
    if (figures_.empty()) return;
    const std::int64_t first = figures_.begin()->first.first;
    const std::int64_t last = figures_.rbegin()->first.first;
    for (const SqlRow& row : db_.Query("SELECT day, version_id, reports, sessions, session_lengths FROM day_figures "
                                       "WHERE game = ? AND day BETWEEN ? AND ?",
                                       {game_, first, last})) {
        const auto found = figures_.find({AsInteger(row[0]), AsInteger(row[1])});
        // The range of days also brings versions and days that the chunk did not touch; their rows
        // stay as they are.
        if (found == figures_.end()) continue;
        // The stored counts are added here in memory, and the statement below then replaces the
        // row with the sum.
        found->second.reports += AsInteger(row[2]);
        found->second.sessions += AsInteger(row[3]);
        // Until this merge the chunk's lengths can hold a count below zero, taken back for a
        // session it made longer; only with the stored lengths are they whole.
        found->second.lengths.Merge(SessionLengths::FromBytes(AsText(row[4]).value_or("")));
    }
    std::deque<std::string> bytes;
    std::vector<SqlParam> rows;
    for (const auto& [key, figures] : figures_) {
        rows.insert(rows.end(),
                    {game_, key.first, key.second, figures.reports, figures.sessions,
                     SqlBytes{bytes.emplace_back(figures.lengths.Bytes())}});
    }
    PutRows(db_, "INSERT INTO day_figures (game, day, version_id, reports, sessions, session_lengths) VALUES", 6,
            "ON CONFLICT (game, day, version_id) DO UPDATE SET reports = excluded.reports, "
            "sessions = excluded.sessions, session_lengths = excluded.session_lengths",
            rows);
}

// A session that was continued has the start it was stored with, so it meets its own row, and end
// and count are replaced with the new totals.
void GameFold::WriteSessions()
{
    std::vector<SqlParam> rows;
    for (const auto& [key, session] : sessions_) {
        const auto& [machine, version, startAt] = key;
        rows.insert(rows.end(), {game_, machine, version, startAt, session.endAt, session.reports});
    }
    PutRows(db_, "INSERT INTO sessions (game, machine_id, version_id, start_at, end_at, reports) VALUES", 6,
            "ON CONFLICT (game, machine_id, version_id, start_at) DO UPDATE SET end_at = excluded.end_at, "
            "reports = excluded.reports",
            rows);
}

void GameFold::WriteMessages()
{
    std::vector<SqlParam> rows;
    for (const auto& [text, message] : messages_) {
        // The text and its hash matter only for a new row; an existing one gets just its first and
        // last day.
        rows.insert(rows.end(), {game_, message.id, text, TextHash(text), message.firstDay, message.lastDay});
    }
    PutRows(db_, "INSERT INTO messages (game, id, text, text_hash, first_day, last_day) VALUES", 6,
            "ON CONFLICT (game, id) DO UPDATE SET first_day = excluded.first_day, last_day = excluded.last_day", rows);
    rows.clear();
    for (const auto& [key, reports] : messageReports_) {
        const auto& [version, day, message] = key;
        rows.insert(rows.end(), {game_, version, day, message, reports});
    }
    // Unlike the day figures, these are added by the database, with no read before: 12 stored and
    // 3 in the chunk make 15.
    PutRows(db_, "INSERT INTO message_days (game, version_id, day, message_id, reports) VALUES", 5,
            "ON CONFLICT (game, version_id, day, message_id) DO UPDATE SET "
            "reports = message_days.reports + excluded.reports",
            rows);
}

// The minutes of the chunk, merged with those stored; minutes older than the live view
// keeps go (a late report's minute among them is left out).
void GameFold::WriteMinutes()
{
    if (minutes_.empty()) return;
    const std::int64_t newest = minutes_.rbegin()->first;
    // With 1000 as the chunk's newest minute, this is 880, and the 120 minutes from 881 to 1000
    // stay.
    const std::int64_t oldest = newest - kMinutesKept;
    std::erase_if(minutes_, [oldest](const auto& entry) { return entry.first <= oldest; });
    for (SqlRow& row : db_.Query("SELECT minute, reports, members FROM minute_figures WHERE game = ? AND minute > ?",
                                 {game_, oldest})) {
        const auto found = minutes_.find(AsInteger(row[0]));
        // A stored minute without a report in this chunk needs no change.
        if (found == minutes_.end()) continue;
        found->second.reports += AsInteger(row[1]);
        // A union, not a sum: a machine seen in the same minute by two chunks is in the set once.
        found->second.machines |= MachineSet::FromBytes(AsText(row[2]).value_or(""));
    }
    db_.Query("DELETE FROM minute_figures WHERE game = ? AND minute <= ?", {game_, oldest});
    std::deque<std::string> bytes;
    std::vector<SqlParam> rows;
    for (const auto& [minute, figures] : minutes_) {
        rows.insert(rows.end(),
                    {game_, minute, figures.reports, SqlBytes{bytes.emplace_back(figures.machines.Bytes())}});
    }
    PutRows(db_, "INSERT INTO minute_figures (game, minute, reports, members) VALUES", 4,
            "ON CONFLICT (game, minute) DO UPDATE SET reports = excluded.reports, members = excluded.members", rows);
}

}  // namespace

// Takes the ids above from, up to and including to: 100 and 300 read 101 to 300. Returns the
// number of reports read, which is smaller than the range where ids are absent, and 0 if there are
// none.
std::int64_t FoldReports(SqlConnection& db, std::int64_t from, std::int64_t to)
{
    std::deque<ChunkReport> reports;
    for (const SqlRow& row : db.Query(kChunkSql, {from, to})) {
        ChunkReport& report = reports.emplace_back();
        report.id = AsInteger(row[0]);
        report.at = AsInteger(row[1]);
        report.game = AsText(row[2]).value_or("");
        report.hash = AsText(row[3]).value_or("");
        report.version = AsText(row[4]).value_or("");
        report.chapter = AsText(row[5]).value_or("");
        report.message = AsText(row[15]).value_or("");
        // The model and the maker both come from the brand text as reported, before the marks are
        // cut from it.
        const auto processor = OptionalText(row[8]);
        report.facts =
            MachineFacts{OptionalText(row[6]),      OptionalInteger(row[7]),  ProcessorModel(processor),
                         ProcessorMaker(processor), OptionalInteger(row[9]),  OptionalInteger(row[10]),
                         OptionalInteger(row[11]),  OptionalInteger(row[12]), LocaleName(OptionalText(row[13])),
                         OptionalText(row[14])};
    }
    // Read once for all games, then handed to each GameFold, which adds the chapters it finds new.
    std::map<std::string, std::int64_t> chapters;
    for (const SqlRow& row : db.Query("SELECT id, chapter FROM chapters")) {
        chapters[AsText(row[1]).value_or("")] = AsInteger(row[0]);
    }
    // Holds pointers into reports, which must not change from here on. The games are then folded
    // one after another, each by a GameFold of its own.
    std::map<std::string, std::vector<const ChunkReport*>> byGame;
    for (const ChunkReport& report : reports) byGame[report.game].push_back(&report);
    for (auto& [game, ofGame] : byGame) GameFold(db, game, chapters).Fold(ofGame);
    return static_cast<std::int64_t>(reports.size());
}
