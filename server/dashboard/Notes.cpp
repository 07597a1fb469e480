/*
 * Checks a note sent as JSON, stores and deletes notes, and gathers what the charts mark over a
 * range of days. ParseNote does the checking; AddNote binds the fields of the Note as they come
 * and adds just the limit per game. Days are kept as integers and become text in MarkersAnswer.
 */
#include "Notes.h"

#include "GameName.h"

using nlohmann::json;

Note ParseNote(const std::string& body)
{
    // With exceptions off, malformed JSON gives a discarded value, which is not an object, so it
    // ends in the same FilterError as a valid array or number.
    const json value = json::parse(body, nullptr, false);
    if (!value.is_object()) throw FilterError("a note is a JSON object: {\"day\": \"2024-05-01\", \"text\": \"...\"}");
    Note note;
    const auto game = value.find("game");
    // A game that is missing, null or empty is accepted and leaves note.game empty; any other must
    // be a string that IsGameName takes.
    if (game != value.end() && !game->is_null()) {
        if (!game->is_string() || (!game->get<std::string>().empty() && !IsGameName(game->get<std::string>()))) {
            throw FilterError("game expects a game's name");
        }
        note.game = game->get<std::string>();
    }
    const auto day = value.find("day");
    const auto parsed = day != value.end() && day->is_string() ? ParseDay(day->get<std::string>()) : std::nullopt;
    if (!parsed) throw FilterError("day expects a date (YYYY-MM-DD)");
    note.day = *parsed;
    const auto text = value.find("text");
    // The limit counts bytes, not letters: 101 letters of two bytes each make 202 and are refused.
    if (text == value.end() || !text->is_string() || text->get<std::string>().empty()
        || text->get<std::string>().size() > kMaxNoteText || !IsPlainText(text->get<std::string>())) {
        throw FilterError("text expects 1 to " + std::to_string(kMaxNoteText) + " bytes of text");
    }
    note.text = text->get<std::string>();
    return note;
}

json MarkersAnswer(SqlConnection& db, const DashboardFilter& filter)
{
    json versions = json::array();
    // A version's first day: its first set of active machines (kept as a count when the
    // members expired).
    for (const SqlRow& row : db.Query("SELECT v.version, min(s.day) FROM versions v JOIN day_sets s ON s.game = v.game "
                                      "AND s.kind = 1 AND s.version_id = v.id AND s.item = 0 WHERE v.game = ? "
                                      "GROUP BY v.version HAVING min(s.day) BETWEEN ? AND ? ORDER BY 2, 1",
                                      {filter.game, filter.fromDay, filter.toDay})) {
        versions.push_back({{"version", AsText(row[0]).value_or("")}, {"day", DayText(AsInteger(row[1]))}});
    }
    json notes = json::array();
    for (const SqlRow& row : db.Query("SELECT id, day, text FROM notes WHERE game = ? AND day BETWEEN ? AND ? "
                                      "ORDER BY day, id",
                                      {filter.game, filter.fromDay, filter.toDay})) {
        notes.push_back(
            {{"id", AsInteger(row[0])}, {"day", DayText(AsInteger(row[1]))}, {"text", AsText(row[2]).value_or("")}});
    }
    return {{"game", filter.game},
            {"from", DayText(filter.fromDay)},
            {"to", DayText(filter.toDay)},
            {"versions", versions},
            {"notes", notes}};
}

std::int64_t AddNote(SqlConnection& db, const Note& note, std::int64_t nowMs)
{
    std::int64_t id = 0;
    InTransaction(db, SqlTransaction::Write, [&] {
        // The limit is tested before the insert and in its transaction: with 1999 notes one more
        // goes in, with 2000 the throw leaves before anything is written.
        if (AsInteger(db.Query("SELECT count(*) FROM notes WHERE game = ?", {note.game}).at(0).at(0)) >= kMaxNotes) {
            throw FilterError("a game keeps at most " + std::to_string(kMaxNotes) + " notes");
        }
        id = AsInteger(db.Query("INSERT INTO notes (game, day, text, made_at) VALUES (?, ?, ?, ?) RETURNING id",
                                {note.game, note.day, note.text, nowMs})
                           .at(0)
                           .at(0));
    });
    return id;
}

bool DeleteNote(SqlConnection& db, std::int64_t id)
{
    // RETURNING gives a row for the note deleted, so an empty result means that no note had this
    // id.
    return !db.Query("DELETE FROM notes WHERE id = ? RETURNING id", {id}).empty();
}
