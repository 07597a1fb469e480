#pragma once
// What the charts over time mark: the first day each game version was seen (from the
// roll-ups, with no one doing anything) and the studio's own notes, a day and a text each
// ("hotfix 1.2.1", "sale"), kept in `notes` and exported with them (GET /api/markers).
#include "Filter.h"
#include "storage/SqlConnection.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

constexpr std::size_t kMaxNoteText = 200;
// A game keeps at most this many notes.
constexpr std::int64_t kMaxNotes = 2000;

struct Note {
    std::string game;
    std::int64_t day = 0;
    std::string text;
};

// {"game", "day", "text"}; throws FilterError.
Note ParseNote(const std::string& body);

// The versions first seen and the notes on the days of the range.
nlohmann::json MarkersAnswer(SqlConnection& db, const DashboardFilter& filter);

// Adds a note; its id. Throws FilterError when the game has kMaxNotes.
std::int64_t AddNote(SqlConnection& db, const Note& note, std::int64_t nowMs);
// Deletes one; whether it was there.
bool DeleteNote(SqlConnection& db, std::int64_t id);
