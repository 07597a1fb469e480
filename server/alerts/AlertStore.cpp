/*
 * Keeps receivers, rules and digests in the database, each as a JSON config beside columns for
 * what changes as it runs, and builds the JSON answer that shows them with the latest messages.
 * Entries come from the alerts file, through ApplyAlertFile, or one at a time through the Put and
 * Delete functions, and from_file tells the two apart: the latter refuse to touch the file's
 * entries. LoadSetup reads everything back. Changes to the setup run in a write transaction with
 * their checks ahead of the write, while SaveState and SaveSentWeek are single updates that open
 * none.
 */
#include "AlertStore.h"

#include "AlertMessages.h"
#include "Digest.h"
#include "dashboard/Export.h"

#include <algorithm>
#include <set>

using nlohmann::json;

namespace {

// The limit holds for each table by itself, and the file's entries count towards it.
constexpr std::size_t kMaxEntries = 200;
constexpr std::int64_t kMessagesShown = 50;

// Invalid UTF-8 in a name or text is replaced, where dump would otherwise throw and the entry
// could not be stored.
std::string Dump(const json& value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool Flag(const SqlValue& value)
{
    return AsInteger(value) != 0;
}

// table and key become part of the SQL text, so they must be constants of this code; name is bound
// as a value. An entry that does not exist counts as not from the file, which lets a new one
// through.
bool FromFile(SqlConnection& db, const char* table, const char* key, const std::string& name)
{
    const auto rows = db.Query(std::string("SELECT from_file FROM ") + table + " WHERE " + key + " = ?", {name});
    return !rows.empty() && Flag(rows[0][0]);
}

// The file is the master of its entries: a change made here would be overwritten when the file is
// applied again.
void RefuseFileEntry(SqlConnection& db, const char* table, const char* key, const std::string& name)
{
    if (FromFile(db, table, key, name)) {
        throw AlertConflict("\"" + name + "\" is set in the alerts file: change it there");
    }
}

// The names sit inside the JSON config, so they are looked up here, before the config is written.
// The first unknown one ends the check with an error.
void KnownReceivers(SqlConnection& db, const std::vector<std::string>& names)
{
    for (const std::string& name : names) {
        if (db.Query("SELECT 1 FROM alert_receivers WHERE name = ?", {name}).empty()) {
            throw AlertConfigError("no receiver is named \"" + name + "\"");
        }
    }
}

// A full table still takes a new config for an entry it has: with 200 rows, replacing one of them
// passes and a 201st name is refused.
void RoomFor(SqlConnection& db, const char* table, const char* key, const std::string& name)
{
    const std::int64_t count = AsInteger(db.Query(std::string("SELECT count(*) FROM ") + table).at(0).at(0));
    if (count >= static_cast<std::int64_t>(kMaxEntries)
        && db.Query(std::string("SELECT 1 FROM ") + table + " WHERE " + key + " = ?", {name}).empty()) {
        throw AlertConflict(std::string("at most ") + std::to_string(kMaxEntries) + " entries in " + table);
    }
}

// from_file is overwritten along with the config, so an entry of the file takes over one of the
// same name that was made by hand.
void UpsertReceiver(SqlConnection& db, const Receiver& receiver, bool fromFile)
{
    const std::string config = Dump(ToJson(receiver));
    db.Query("INSERT INTO alert_receivers (name, config, from_file) VALUES (?, ?, ?) ON CONFLICT (name) DO UPDATE "
             "SET config = excluded.config, from_file = excluded.from_file",
             {receiver.name, config, fromFile});
}

// A new rule starts as not firing and with nothing told. For a known name the state columns are
// left out of the update, so a changed config neither forgets that the rule fires nor tells it
// again.
void UpsertRule(SqlConnection& db, const Rule& rule, bool fromFile)
{
    const std::string config = Dump(ToJson(rule));
    db.Query("INSERT INTO alert_rules (name, config, from_file, firing, since, detail, said, said_at) "
             "VALUES (?, ?, ?, 0, 0, '', 0, 0) ON CONFLICT (name) DO UPDATE SET config = excluded.config, "
             "from_file = excluded.from_file",
             {rule.name, config, fromFile});
}

// A new digest starts with the last due week noted as sent, so that it does not go out at once for
// a week that was due before it existed. For a known game sent_week is left as it is, so a changed
// config does not send a week twice.
void UpsertDigest(SqlConnection& db, const Digest& digest, bool fromFile, std::int64_t nowMs)
{
    const std::int64_t lastDueWeek = LastDueWeek(digest, nowMs);
    const std::string config = Dump(ToJson(digest));
    db.Query("INSERT INTO alert_digests (game, config, from_file, sent_week) VALUES (?, ?, ?, ?) ON CONFLICT (game) "
             "DO UPDATE SET config = excluded.config, from_file = excluded.from_file",
             {digest.game, config, fromFile, lastDueWeek});
}

// The try stands inside the loop, so a row that cannot be parsed costs that row alone and the
// others still load. An error of the query itself is not caught and reaches the caller.
template <class T, class Parse>
void Collect(SqlConnection& db, const std::string& sql, Parse parse, std::vector<T>& out)
{
    for (const SqlRow& row : db.Query(sql)) {
        try {
            out.push_back(parse(row));
        } catch (const std::exception&) {
            // A row written by a newer server that this one does not understand: left alone.
        }
    }
}

}  // namespace

// The pointer leads into the receivers vector: it holds as long as this setup lives and the vector
// is not changed. Null means that no receiver has the name.
const Receiver* AlertSetup::FindReceiver(const std::string& name) const
{
    const auto found =
        std::find_if(receivers.begin(), receivers.end(), [&](const Receiver& r) { return r.name == name; });
    return found == receivers.end() ? nullptr : &*found;
}

AlertSetup LoadSetup(SqlConnection& db)
{
    AlertSetup setup;
    // A NULL config becomes empty text, which is not JSON; the parse throws and Collect leaves the
    // row out.
    Collect<Receiver>(
        db, "SELECT config FROM alert_receivers ORDER BY name",
        [](const SqlRow& row) { return ParseReceiver(json::parse(AsText(row[0]).value_or(""))); }, setup.receivers);
    Collect<StoredRule>(
        db, "SELECT config, from_file, firing, since, detail, said, said_at FROM alert_rules ORDER BY name",
        [](const SqlRow& row) {
            StoredRule stored;
            stored.rule = ParseRule(json::parse(AsText(row[0]).value_or("")));
            stored.fromFile = Flag(row[1]);
            // The values follow the order of RuleState's fields, and the columns of the SELECT are
            // in the same order; a change to one needs the other two.
            stored.state = RuleState{Flag(row[2]), AsInteger(row[3]), AsText(row[4]).value_or(""), Flag(row[5]),
                                     AsInteger(row[6])};
            return stored;
        },
        setup.rules);
    Collect<StoredDigest>(
        db, "SELECT config, from_file, sent_week FROM alert_digests ORDER BY game",
        [](const SqlRow& row) {
            return StoredDigest{ParseDigest(json::parse(AsText(row[0]).value_or(""))), Flag(row[1]), AsInteger(row[2])};
        },
        setup.digests);
    return setup;
}

// Makes the file's entries match the file in one transaction, so that no reader finds half of it
// applied. First all its entries are written and their names gathered, then the rows marked
// from_file that are not among those names are dealt with. Entries made by hand are not marked and
// stay, unless the file has one of the same name.
void ApplyAlertFile(SqlConnection& db, const AlertFile& file, std::int64_t nowMs)
{
    InTransaction(db, SqlTransaction::Write, [&] {
        std::set<std::string> receivers;
        for (const Receiver& receiver : file.receivers) {
            UpsertReceiver(db, receiver, true);
            receivers.insert(receiver.name);
        }
        std::set<std::string> rules;
        for (const Rule& rule : file.rules) {
            UpsertRule(db, rule, true);
            rules.insert(rule.name);
        }
        std::set<std::string> games;
        for (const Digest& digest : file.digests) {
            UpsertDigest(db, digest, true, nowMs);
            games.insert(digest.game);
        }
        // The rows just written are marked too, so the set of names tells them from those left by
        // an earlier file. A deleted rule takes its state with it.
        for (const SqlRow& row : db.Query("SELECT name FROM alert_rules WHERE from_file")) {
            const std::string name = AsText(row[0]).value_or("");
            if (!rules.contains(name)) db.Query("DELETE FROM alert_rules WHERE name = ?", {name});
        }
        for (const SqlRow& row : db.Query("SELECT game FROM alert_digests WHERE from_file")) {
            const std::string game = AsText(row[0]).value_or("");
            if (!games.contains(game)) db.Query("DELETE FROM alert_digests WHERE game = ?", {game});
        }
        // A receiver gone from the file stays while the page's rules still name it.
        for (const SqlRow& row : db.Query("SELECT name FROM alert_receivers WHERE from_file")) {
            const std::string name = AsText(row[0]).value_or("");
            // Clearing the mark turns it into an entry made by hand, which DeleteReceiver will
            // then accept once no rule or digest sends to it.
            if (!receivers.contains(name))
                db.Query("UPDATE alert_receivers SET from_file = ? WHERE name = ?", {false, name});
        }
    });
}

// Writes the state columns and leaves the config, so it does not undo a change made to the rule
// meanwhile. If the rule has been deleted, the update matches no row and does not bring it back.
void SaveState(SqlConnection& db, const std::string& rule, const RuleState& state)
{
    db.Query("UPDATE alert_rules SET firing = ?, since = ?, detail = ?, said = ?, said_at = ? WHERE name = ?",
             {state.firing ? 1 : 0, state.since, state.detail, state.saidFiring ? 1 : 0, state.saidAt, rule});
}

// Called in the same transaction as the digest's messages, this keeps a week from being lost or
// sent twice; it opens none itself.
void SaveSentWeek(SqlConnection& db, const std::string& game, std::int64_t week)
{
    db.Query("UPDATE alert_digests SET sent_week = ? WHERE game = ?", {week, game});
}

// RefuseFileEntry must come before the upsert, which would otherwise clear from_file and take the
// entry away from the file.
void PutReceiver(SqlConnection& db, const Receiver& receiver)
{
    InTransaction(db, SqlTransaction::Write, [&] {
        RefuseFileEntry(db, "alert_receivers", "name", receiver.name);
        RoomFor(db, "alert_receivers", "name", receiver.name);
        UpsertReceiver(db, receiver, false);
    });
}

void DeleteReceiver(SqlConnection& db, const std::string& name)
{
    InTransaction(db, SqlTransaction::Write, [&] {
        RefuseFileEntry(db, "alert_receivers", "name", name);
        // Who uses a receiver is written inside the JSON configs, where SQL does not look, so the
        // whole setup is read and searched. The first rule or digest found is named in the error,
        // and the receiver stays.
        const AlertSetup setup = LoadSetup(db);
        for (const StoredRule& stored : setup.rules) {
            const auto& names = stored.rule.receivers;
            if (std::find(names.begin(), names.end(), name) != names.end()) {
                throw AlertConflict("the rule \"" + stored.rule.name + "\" sends to \"" + name + "\"");
            }
        }
        for (const StoredDigest& stored : setup.digests) {
            const auto& names = stored.digest.receivers;
            if (std::find(names.begin(), names.end(), name) != names.end()) {
                throw AlertConflict("the digest of \"" + stored.digest.game + "\" goes to \"" + name + "\"");
            }
        }
        db.Query("DELETE FROM alert_receivers WHERE name = ?", {name});
    });
}

// The receivers are checked in the same transaction as the write. DeleteReceiver makes the
// opposite check, and together they keep a rule from naming a receiver that is gone.
void PutRule(SqlConnection& db, const Rule& rule)
{
    InTransaction(db, SqlTransaction::Write, [&] {
        RefuseFileEntry(db, "alert_rules", "name", rule.name);
        RoomFor(db, "alert_rules", "name", rule.name);
        KnownReceivers(db, rule.receivers);
        UpsertRule(db, rule, false);
    });
}

// The state lies in the same row and goes too, so a rule put in again under this name starts anew.
// A name that does not exist is no error.
void DeleteRule(SqlConnection& db, const std::string& name)
{
    InTransaction(db, SqlTransaction::Write, [&] {
        RefuseFileEntry(db, "alert_rules", "name", name);
        db.Query("DELETE FROM alert_rules WHERE name = ?", {name});
    });
}

// A game has one digest, so putting another for the same game replaces its config. nowMs matters
// for a new digest alone, to set the week it starts from.
void PutDigest(SqlConnection& db, const Digest& digest, std::int64_t nowMs)
{
    InTransaction(db, SqlTransaction::Write, [&] {
        RefuseFileEntry(db, "alert_digests", "game", digest.game);
        RoomFor(db, "alert_digests", "game", digest.game);
        KnownReceivers(db, digest.receivers);
        UpsertDigest(db, digest, false, nowMs);
    });
}

// sent_week goes with the row, so a digest put in again for the game starts from the week last due
// at that time.
void DeleteDigest(SqlConnection& db, const std::string& game)
{
    InTransaction(db, SqlTransaction::Write, [&] {
        RefuseFileEntry(db, "alert_digests", "game", game);
        db.Query("DELETE FROM alert_digests WHERE game = ?", {game});
    });
}

json AlertsAnswer(SqlConnection& db)
{
    const AlertSetup setup = LoadSetup(db);
    json receivers = json::array();
    for (const Receiver& receiver : setup.receivers) {
        json entry = ToJson(receiver);
        // LoadSetup gives receivers without their from_file mark, so it is asked for here, one
        // query a receiver.
        entry["from_file"] = FromFile(db, "alert_receivers", "name", receiver.name);
        receivers.push_back(std::move(entry));
    }
    json rules = json::array();
    for (const StoredRule& stored : setup.rules) {
        json entry = ToJson(stored.rule);
        entry["from_file"] = stored.fromFile;
        // A time of 0 stands for "not yet" and is answered as null. firing is what was found last
        // and told is what the last message said; the two differ while a change waits for the
        // rule's period to end.
        entry["state"] = {
            {"firing", stored.state.firing},
            {"since", stored.state.since == 0 ? json(nullptr) : json(IsoTime(stored.state.since))},
            {"detail", stored.state.detail},
            {"told", stored.state.saidAt == 0 ? json(nullptr) : json(stored.state.saidFiring ? "firing" : "resolved")},
            {"told_at", stored.state.saidAt == 0 ? json(nullptr) : json(IsoTime(stored.state.saidAt))}};
        rules.push_back(std::move(entry));
    }
    json digests = json::array();
    for (const StoredDigest& stored : setup.digests) {
        json entry = ToJson(stored.digest);
        entry["from_file"] = stored.fromFile;
        digests.push_back(std::move(entry));
    }
    json messages = json::array();
    // The newest messages come first, whether waiting or done. Those beyond the limit stay in the
    // table and are just not shown.
    for (const SqlRow& row : db.Query("SELECT id, receiver, made_at, event, attempts, sent_at, error FROM alert_outbox "
                                      "ORDER BY id DESC LIMIT ?",
                                      {kMessagesShown})) {
        // An event that is not JSON is discarded without an exception, and its message is still
        // listed, with an empty line and type and a null rule and state.
        json event = json::parse(AsText(row[3]).value_or("{}"), nullptr, false);
        messages.push_back({{"id", AsInteger(row[0])},
                            {"receiver", AsText(row[1]).value_or("")},
                            {"made_at", IsoTime(AsInteger(row[2]))},
                            {"line", event.is_discarded() ? "" : EventLine(event)},
                            {"type", event.is_discarded() ? "" : event.value("type", "")},
                            {"rule", event.is_discarded() ? json(nullptr) : event.value("rule", json(nullptr))},
                            {"state", event.is_discarded() ? json(nullptr) : event.value("state", json(nullptr))},
                            {"attempts", AsInteger(row[4])},
                            {"status",
                             IsNull(row[5])                                            ? "waiting"
                                 : AsText(row[6]).value_or("").starts_with("given up") ? "given_up"
                                                                                       : "sent"},
                            {"sent_at", IsNull(row[5]) ? json(nullptr) : json(IsoTime(AsInteger(row[5])))},
                            {"error", IsNull(row[6]) ? json(nullptr) : json(AsText(row[6]).value_or(""))}});
    }
    return {{"receivers", receivers}, {"rules", rules}, {"digests", digests}, {"messages", messages}};
}
