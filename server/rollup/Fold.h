#pragma once
// Folds one chunk of reports (by id) into the roll-ups (docs/rollups.md), in the caller's
// transaction: machines and their numbers, versions, chapters, the days' sets and
// figures, sessions and the facet sets. The caller makes sure that no other fold runs
// at the same time (the folder's lock) and that every report of the chunk is committed.
#include "storage/SqlConnection.h"

#include <cstdint>

// Folds the reports with from < id <= to; returns how many there were.
std::int64_t FoldReports(SqlConnection& db, std::int64_t from, std::int64_t to);
