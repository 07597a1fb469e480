#pragma once
// Everything kept about one machine, removed: its reports, the rejects that name it, its
// keyed id in the dashboard's audit log, and its rows in the roll-ups, with the dashboard's figures adjusted as if it had never
// reported. Runs in one transaction that holds fold_state's row, so that no fold runs
// meanwhile and none re-adds what was removed.
#include "storage/SqlConnection.h"

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

struct Forgotten {
    std::int64_t reports = 0;
    std::int64_t rejects = 0;
    std::int64_t machines = 0;  // one per game it played
    std::int64_t days = 0;  // days it was counted on, in every game
    std::int64_t sessions = 0;
    // SQLite: its write-ahead log was emptied of the pages as they were (see DropOldPageCopies).
    bool logEmptied = true;
};

Forgotten ForgetMachine(SqlConnection& db, const std::string& machineHash);

// Takes these machines, all of one block, out of the game's facet sets; a set left empty
// goes.
void RemoveFromFacetSets(SqlConnection& db, const std::string& game, std::int64_t block,
                         std::span<const std::uint32_t> members);

// SQLite: empties the write-ahead log, where pages live on as they were before a delete;
// false when a reader kept it in use for all of patience (nothing to do on PostgreSQL).
bool DropOldPageCopies(SqlConnection& db, std::chrono::milliseconds patience = std::chrono::seconds(5));
