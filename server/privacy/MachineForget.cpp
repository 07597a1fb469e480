#include "MachineForget.h"

#include "dashboard/AuditLog.h"

#include "Clock.h"
#include "rollup/Contribution.h"
#include "rollup/DaySets.h"
#include "rollup/FoldState.h"
#include "rollup/MachineSet.h"
#include "rollup/SessionLengths.h"

#include <limits>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <thread>
#include <vector>

namespace {

struct StoredRow {
    std::int64_t id = 0;
    std::int64_t at = 0;
    std::string game;
    std::string version;
    std::string message;
};

// A day's figures as the machine changed them: what to take away.
struct Share {
    std::int64_t reports = 0;  // the change (its reports, negative)
    std::int64_t sessions = 0;
    std::vector<std::int64_t> seconds;  // the lengths of its sessions
};

constexpr const char* kRowsSql =
    "SELECT id, received_at, game, coalesce(game_version, ''), coalesce(message, '') FROM reports "
    "WHERE machine_hash = ? AND id > ? AND id <= ? ORDER BY id";

// Its reports with after < id <= upTo.
std::vector<StoredRow> RowsOf(SqlConnection& db, const std::string& hash, std::int64_t after,
                              std::int64_t upTo = std::numeric_limits<std::int64_t>::max())
{
    std::vector<StoredRow> rows;
    for (const SqlRow& row : db.Query(kRowsSql, {hash, after, upTo})) {
        rows.push_back({AsInteger(row[0]), AsInteger(row[1]), AsText(row[2]).value_or(""), AsText(row[3]).value_or(""),
                        AsText(row[4]).value_or("")});
    }
    return rows;
}

std::string RejectsWhere(const SqlConnection& db)
{
    return db.Dialect() == SqlDialect::Postgres ? "position(convert_to(?, 'UTF8') in raw_body) > 0"
                                                : "instr(raw_body, CAST(? AS BLOB)) > 0";
}

// What its reports added to the messages' counts, taken back; a text that only it sent
// goes, and the first and last days of the others follow what is left.
void ForgetInMessages(SqlConnection& db, const std::string& game,
                      const std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t>, std::int64_t>& taken)
{
    std::set<std::int64_t> messages;
    for (const auto& [key, change] : taken) {
        const auto& [version, day, message] = key;
        db.Query("UPDATE message_days SET reports = reports + ? WHERE game = ? AND version_id = ? AND day = ? AND "
                 "message_id = ?",
                 {change, game, version, day, message});
        messages.insert(message);
    }
    for (const std::int64_t message : messages) {
        db.Query("DELETE FROM message_days WHERE game = ? AND message_id = ? AND reports <= 0", {game, message});
        const auto days =
            db.Query("SELECT min(day), max(day) FROM message_days WHERE game = ? AND message_id = ?", {game, message});
        if (IsNull(days.at(0)[0])) {
            db.Query("DELETE FROM messages WHERE game = ? AND id = ?", {game, message});
        } else {
            db.Query("UPDATE messages SET first_day = ?, last_day = ? WHERE game = ? AND id = ?",
                     {AsInteger(days[0][0]), AsInteger(days[0][1]), game, message});
        }
    }
}

// Its number, and what its reports added, taken out of the last hours' minutes.
void ForgetInMinutes(SqlConnection& db, const std::string& game, std::uint32_t member,
                     const std::map<std::int64_t, std::int64_t>& taken)
{
    for (const SqlRow& row : db.Query("SELECT minute, reports, members FROM minute_figures WHERE game = ?", {game})) {
        const std::int64_t minute = AsInteger(row[0]);
        MachineSet members = MachineSet::FromBytes(AsText(row[2]).value_or(""));
        const auto counted = taken.find(minute);
        const std::int64_t change = counted == taken.end() ? 0 : counted->second;
        if (!members.Remove(member) && change == 0) continue;
        const std::string bytes = members.Bytes();
        db.Query("UPDATE minute_figures SET reports = ?, members = ? WHERE game = ? AND minute = ?",
                 {std::max<std::int64_t>(AsInteger(row[1]) + change, 0), SqlBytes{bytes}, game, minute});
    }
}

// The machine's numbers taken out of its sets in one game, and its share of the day figures.
void ForgetInGame(SqlConnection& db, const std::string& game, std::int64_t number, const std::vector<StoredRow>& folded,
                  Forgotten& done)
{
    const auto member = static_cast<std::uint32_t>(number);
    for (const SqlRow& row :
         db.Query("SELECT kind, version_id, day, item, members FROM day_sets WHERE game = ? AND members IS NOT NULL "
                  "AND day IN (SELECT day FROM machine_days WHERE game = ? AND machine_id = ?)",
                  {game, game, number})) {
        MachineSet set = MachineSet::FromBytes(AsText(row[4]).value_or(""));
        if (!set.Remove(member)) continue;
        // A set left empty goes, as if it had never been made.
        if (set.Count() == 0) {
            db.Query("DELETE FROM day_sets WHERE game = ? AND kind = ? AND version_id = ? AND day = ? AND item = ?",
                     {game, row[0], row[1], row[2], row[3]});
            continue;
        }
        const std::string bytes = set.Bytes();
        db.Query("UPDATE day_sets SET machines = ?, members = ? WHERE game = ? AND kind = ? AND version_id = ? AND "
                 "day = ? AND item = ?",
                 {static_cast<std::int64_t>(set.Count()), SqlBytes{bytes}, game, row[0], row[1], row[2], row[3]});
    }
    const std::uint32_t members[] = {member};
    RemoveFromFacetSets(db, game, number >> kFacetBlockBits, members);

    std::map<std::pair<std::int64_t, std::int64_t>, Share> shares;  // day, version_id
    for (const SqlRow& row : db.Query(
             "SELECT version_id, start_at, end_at FROM sessions WHERE game = ? AND machine_id = ?", {game, number})) {
        for (const std::int64_t version : {AsInteger(row[0]), kAllVersions}) {
            Share& share = shares[{AsInteger(row[1]) / kDayMs, version}];
            share.sessions += 1;
            share.seconds.push_back((AsInteger(row[2]) - AsInteger(row[1])) / 1000);
        }
        ++done.sessions;
    }
    std::map<std::string, std::int64_t> versions;
    for (const SqlRow& row : db.Query("SELECT version, id FROM versions WHERE game = ?", {game})) {
        versions[AsText(row[0]).value_or("")] = AsInteger(row[1]);
    }
    // What each of its folded reports added to the counts, taken back.
    std::map<std::string, std::optional<std::int64_t>> texts;
    std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t>, std::int64_t> messageCounts;
    std::map<std::int64_t, std::int64_t> minuteCounts;
    for (const StoredRow& report : folded) {
        if (report.game != game) continue;
        const auto version = versions.find(report.version);
        if (version == versions.end()) continue;  // not folded under a version: not counted
        std::optional<std::int64_t> message;
        if (!report.message.empty()) {
            auto [text, added] = texts.try_emplace(report.message);
            if (added) {
                const auto found =
                    db.Query("SELECT id FROM messages WHERE game = ? AND text = ?", {game, report.message});
                if (!found.empty()) text->second = AsInteger(found[0][0]);
            }
            message = text->second;
        }
        ApplyContribution(
            ContributionOf(report.at, version->second, message), -1,
            [&](std::int64_t day, std::int64_t v, std::int64_t n) {
                shares[{day, v}].reports += n;
            },
            [&](std::int64_t v, std::int64_t day, std::int64_t m, std::int64_t n) {
                messageCounts[{v, day, m}] += n;
            },
            [&](std::int64_t minute, std::int64_t n) { minuteCounts[minute] += n; });
    }
    for (auto& [key, share] : shares) {
        const auto rows = db.Query(
            "SELECT reports, sessions, session_lengths FROM day_figures WHERE game = ? AND day = ? AND version_id = ?",
            {game, key.first, key.second});
        if (rows.empty()) continue;
        SessionLengths lengths = SessionLengths::FromBytes(AsText(rows[0][2]).value_or(""));
        for (const std::int64_t seconds : share.seconds) lengths.Add(seconds, -1);
        const std::string bytes = lengths.Bytes();
        db.Query("UPDATE day_figures SET reports = ?, sessions = ?, session_lengths = ? WHERE game = ? AND day = ? AND "
                 "version_id = ?",
                 {AsInteger(rows[0][0]) + share.reports, AsInteger(rows[0][1]) - share.sessions, SqlBytes{bytes}, game,
                  key.first, key.second});
    }
    // Days and versions that only it reported go too: the game's span and its versions are
    // as if it had never reported.
    db.Query("DELETE FROM day_figures WHERE game = ? AND reports <= 0 AND sessions <= 0", {game});
    ForgetInMessages(db, game, messageCounts);
    db.Query("DELETE FROM versions WHERE game = ? AND id NOT IN (SELECT version_id FROM day_figures WHERE game = ?)",
             {game, game});
    ForgetInMinutes(db, game, member, minuteCounts);
    done.days += AsInteger(
        db.Query("SELECT count(*) FROM machine_days WHERE game = ? AND machine_id = ?", {game, number}).at(0).at(0));
    db.Query("DELETE FROM sessions WHERE game = ? AND machine_id = ?", {game, number});
    db.Query("DELETE FROM machine_days WHERE game = ? AND machine_id = ?", {game, number});
    db.Query("DELETE FROM machines WHERE game = ? AND id = ?", {game, number});
    ++done.machines;
}

}  // namespace

Forgotten ForgetMachine(SqlConnection& db, const std::string& machineHash)
{
    // Found first without holding the writer: reports have no index by machine, and
    // SQLite's writer waits for none of this. Up to where every storing transaction has
    // ended (on PostgreSQL a report can commit after one with a higher id); the rest, by
    // id, in the transaction.
    const std::int64_t settled = SettledUpTo(db);
    std::vector<StoredRow> rows = RowsOf(db, machineHash, 0, settled);
    std::vector<std::pair<std::int64_t, std::int64_t>> rejects;  // id, received_at
    for (const SqlRow& row : db.Query("SELECT id, received_at FROM rejects WHERE " + RejectsWhere(db), {machineHash})) {
        rejects.emplace_back(AsInteger(row[0]), AsInteger(row[1]));
    }
    Forgotten done;
    InTransaction(db, SqlTransaction::Write, [&] {
        done = Forgotten();
        // No fold runs until this transaction ends.
        const std::int64_t folded = HoldFoldState(db);
        // What came in since it was looked for (by id, which the primary key finds).
        std::vector<StoredRow> all = rows;
        const std::vector<StoredRow> since = RowsOf(db, machineHash, settled);
        all.insert(all.end(), since.begin(), since.end());
        std::vector<StoredRow> counted;
        for (const StoredRow& row : all) {
            if (row.id <= folded) counted.push_back(row);
        }
        for (const SqlRow& machine : db.Query("SELECT game, id FROM machines WHERE machine_hash = ?", {machineHash})) {
            ForgetInGame(db, AsText(machine[0]).value_or(""), AsInteger(machine[1]), counted, done);
        }
        for (const StoredRow& row : all) {
            db.Query("DELETE FROM reports WHERE id = ? AND received_at = ?", {row.id, row.at});
        }
        done.reports = static_cast<std::int64_t>(all.size());
        for (const auto& [id, at] : rejects) db.Query("DELETE FROM rejects WHERE id = ? AND received_at = ?", {id, at});
        done.rejects = static_cast<std::int64_t>(rejects.size());
        UnnameMachineInAudit(db, machineHash);
    });
    done.logEmptied = DropOldPageCopies(db);
    return done;
}

void RemoveFromFacetSets(SqlConnection& db, const std::string& game, std::int64_t block,
                         std::span<const std::uint32_t> members)
{
    for (const SqlRow& row :
         db.Query("SELECT facet, value, members FROM facet_sets WHERE game = ? AND block = ?", {game, block})) {
        MachineSet set = MachineSet::FromBytes(AsText(row[2]).value_or(""));
        bool changed = false;
        for (const std::uint32_t member : members) changed = set.Remove(member) || changed;
        if (!changed) continue;
        const std::string bytes = set.Bytes();
        if (set.Count() == 0) {
            db.Query("DELETE FROM facet_sets WHERE game = ? AND facet = ? AND value = ? AND block = ?",
                     {game, row[0], row[1], block});
        } else {
            db.Query("UPDATE facet_sets SET machines = ?, members = ? WHERE game = ? AND facet = ? AND value = ? AND "
                     "block = ?",
                     {static_cast<std::int64_t>(set.Count()), SqlBytes{bytes}, game, row[0], row[1], block});
        }
    }
}

bool DropOldPageCopies(SqlConnection& db, std::chrono::milliseconds patience)
{
    // secure_delete zeroed the rows in their pages; SQLite's log still holds the pages as
    // they were until it is emptied. Emptying it waits for every reader of the log (a
    // dashboard's query, a backup) while it holds the writer: a short wait at a time, so
    // that reports wait no longer than that, and again until the readers are gone.
    if (db.Dialect() != SqlDialect::Sqlite) return true;
    constexpr std::int64_t kWaitMs = 100;
    const std::int64_t wait = AsInteger(db.Query("PRAGMA busy_timeout").at(0).at(0));
    db.Query("PRAGMA busy_timeout = " + std::to_string(kWaitMs));
    const auto until = std::chrono::steady_clock::now() + patience;
    bool emptied = false;
    for (;;) {
        // busy, frames in the log, frames folded into the file.
        emptied = AsInteger(db.Query("PRAGMA wal_checkpoint(TRUNCATE)").at(0).at(0)) == 0;
        if (emptied || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * kWaitMs));
    }
    db.Query("PRAGMA busy_timeout = " + std::to_string(wait));
    return emptied;
}
