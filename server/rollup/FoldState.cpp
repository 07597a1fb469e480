/*
 * Gives the two ends of a folding round: where the last fold stopped, with that row held for the
 * caller's transaction, and how far report ids are settled.
 */
#include "FoldState.h"

#include "storage/AdvisoryLocks.h"

#include <string>

std::int64_t HoldFoldState(SqlConnection& db)
{
    return AsInteger(db.Query(db.Dialect() == SqlDialect::Postgres ? "SELECT folded_id FROM fold_state FOR UPDATE"
                                                                   : "SELECT folded_id FROM fold_state")
                         .at(0)
                         .at(0));
}

std::int64_t SettledUpTo(SqlConnection& db)
{
    std::int64_t settled = 0;
    auto latest = [&] { settled = AsInteger(db.Query("SELECT coalesce(max(id), 0) FROM reports").at(0).at(0)); };
    if (db.Dialect() == SqlDialect::Postgres) {
        // A pg_advisory_xact_lock ends with its transaction, so this short one lets storing go on
        // at once.
        InTransaction(db, SqlTransaction::Read, latest,
                      std::string("SELECT pg_advisory_xact_lock(") + advisory_lock::kIngestFence + ")");
    } else {
        latest();
    }
    return settled;
}
