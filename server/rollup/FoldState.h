#pragma once
// fold_state's row, which every fold chunk takes first in its transaction: whatever else
// changes the roll-ups (forget, retention) takes it too, so that no fold runs meanwhile and
// none adds back what was taken out.
#include "storage/SqlConnection.h"

#include <cstdint>

// Takes the row for the caller's write transaction (PostgreSQL: FOR UPDATE; SQLite's
// write lock holds it already) and gives folded_id: every report id up to it is folded.
std::int64_t HoldFoldState(SqlConnection& db);

// The highest report id below which every storing transaction has ended: on PostgreSQL,
// where ids are given out before their transactions commit, read under the ingest fence
// (advisory_lock::kIngestFence) taken exclusively for a moment; on SQLite, with its one
// writer, the highest id.
std::int64_t SettledUpTo(SqlConnection& db);
