#include "MachineForget.h"

#include "dashboard/AuditLog.h"

#include "Clock.h"
#include "rollup/DaySets.h"
#include "rollup/MachineSet.h"
#include "rollup/SessionLengths.h"

#include <map>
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
    std::int64_t reports = 0;
    std::int64_t sessions = 0;
    std::vector<std::int64_t> seconds;  // the lengths of its sessions
};

constexpr const char* kRowsSql =
    "SELECT id, received_at, game, coalesce(game_version, ''), coalesce(message, '') FROM reports "
    "WHERE machine_hash = ? AND id > ? ORDER BY id";

std::vector<StoredRow> RowsOf(SqlConnection& db, const std::string& hash, std::int64_t after)
{
    std::vector<StoredRow> rows;
    for (const SqlRow& row : db.Query(kRowsSql, {hash, after})) {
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

// Its reports taken out of the messages' counts; a text that only it sent goes, and the
// first and last days of the others follow what is left.
void ForgetInMessages(SqlConnection& db, const std::string& game, const std::map<std::string, std::int64_t>& versions,
                      const std::vector<StoredRow>& folded)
{
    std::map<std::string, std::vector<const StoredRow*>> byText;
    for (const StoredRow& report : folded) {
        if (report.game == game && !report.message.empty()) byText[report.message].push_back(&report);
    }
    for (const auto& [text, reports] : byText) {
        const auto found = db.Query("SELECT id FROM messages WHERE game = ? AND text = ?", {game, text});
        if (found.empty()) continue;
        const std::int64_t message = AsInteger(found[0][0]);
        for (const StoredRow* report : reports) {
            const auto version = versions.find(report->version);
            if (version == versions.end()) continue;  // not folded under a version: not counted
            for (const std::int64_t v : {version->second, kAllVersions}) {
                db.Query("UPDATE message_days SET reports = reports - 1 WHERE game = ? AND version_id = ? AND day = ? "
                         "AND message_id = ?",
                         {game, v, report->at / kDayMs, message});
            }
        }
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

// Its number and its reports taken out of the last hours' minutes.
void ForgetInMinutes(SqlConnection& db, const std::string& game, std::uint32_t member,
                     const std::vector<StoredRow>& folded)
{
    std::map<std::int64_t, std::int64_t> reports;  // by minute
    for (const StoredRow& report : folded) {
        if (report.game == game) reports[report.at / kLiveMinuteMs] += 1;
    }
    for (const SqlRow& row : db.Query("SELECT minute, reports, members FROM minute_figures WHERE game = ?", {game})) {
        const std::int64_t minute = AsInteger(row[0]);
        MachineSet members = MachineSet::FromBytes(AsText(row[2]).value_or(""));
        const auto counted = reports.find(minute);
        const std::int64_t taken = counted == reports.end() ? 0 : counted->second;
        if (!members.Remove(member) && taken == 0) continue;
        const std::string bytes = members.Bytes();
        db.Query("UPDATE minute_figures SET reports = ?, members = ? WHERE game = ? AND minute = ?",
                 {std::max<std::int64_t>(AsInteger(row[1]) - taken, 0), SqlBytes{bytes}, game, minute});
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
    for (const StoredRow& report : folded) {
        if (report.game != game) continue;
        const auto version = versions.find(report.version);
        if (version == versions.end()) continue;  // not folded under a version: not counted
        for (const std::int64_t v : {version->second, kAllVersions}) shares[{report.at / kDayMs, v}].reports += 1;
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
                 {AsInteger(rows[0][0]) - share.reports, AsInteger(rows[0][1]) - share.sessions, SqlBytes{bytes}, game,
                  key.first, key.second});
    }
    ForgetInMessages(db, game, versions, folded);
    ForgetInMinutes(db, game, member, folded);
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
    const bool postgres = db.Dialect() == SqlDialect::Postgres;
    // Found first without holding the writer: reports have no index by machine, and
    // SQLite's writer waits for none of this.
    std::vector<StoredRow> rows = RowsOf(db, machineHash, 0);
    std::vector<std::pair<std::int64_t, std::int64_t>> rejects;  // id, received_at
    for (const SqlRow& row : db.Query("SELECT id, received_at FROM rejects WHERE " + RejectsWhere(db), {machineHash})) {
        rejects.emplace_back(AsInteger(row[0]), AsInteger(row[1]));
    }
    Forgotten done;
    InTransaction(db, SqlTransaction::Write, [&] {
        done = Forgotten();
        // The folder's chunks take this row first: none runs until this transaction ends.
        const std::int64_t folded = AsInteger(
            db.Query(postgres ? "SELECT folded_id FROM fold_state FOR UPDATE" : "SELECT folded_id FROM fold_state")
                .at(0)
                .at(0));
        // What came in since it was looked for (by id, which the primary key finds).
        std::vector<StoredRow> all = rows;
        const std::vector<StoredRow> since = RowsOf(db, machineHash, rows.empty() ? 0 : rows.back().id);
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
    DropOldPageCopies(db);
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

void DropOldPageCopies(SqlConnection& db)
{
    // secure_delete zeroed the rows in their pages; SQLite's log still holds the pages as
    // they were until it is emptied. Writers wait meanwhile: the log is small (SQLite
    // folds it into the file every thousand pages).
    if (db.Dialect() == SqlDialect::Sqlite) db.Query("PRAGMA wal_checkpoint(TRUNCATE)");
}
