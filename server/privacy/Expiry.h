#pragma once
// The retention window: what identifies a machine goes once it is older than the window;
// the day-level numbers that identify no one stay (docs/rollups.md). Each step is a short
// transaction of its own, so that a writer never waits long.
#include "storage/SqlConnection.h"

#include <cstdint>
#include <functional>

struct Expired {
    // The first day whose machines are kept (earlier than asked when a day still had
    // reports to fold).
    std::int64_t keptFrom = 0;
    std::int64_t days = 0;  // days whose sets of machines were let go
    std::int64_t machines = 0;  // machines not seen since
    std::int64_t sessions = 0;
    std::int64_t reports = 0;
    std::int64_t rejects = 0;
    std::int64_t auditEntries = 0;  // of the dashboard's audit log, naming a machine
    std::int64_t partitions = 0;  // PostgreSQL: days of reports dropped whole
    std::int64_t pagesFreed = 0;  // SQLite: pages given back to the file system
    bool logEmptied = true;  // SQLite: the write-ahead log holds no page as it was before
};

// Deletes everything that identifies a machine from before firstKeptDay (a UTC day
// number): raw reports and rejects, the audit log's entries that name a machine, the machines not seen since, their sessions, the days
// of each machine, and the members of each day's sets (their counts stay, and the day's
// hardware shares are kept in day_facets). A day with reports not yet folded, and the days
// after it, wait for the fold; so do the machines, while any report waits to be folded.
// goOn is asked between steps; false ends the pass early (the next one goes on).
// The caller holds the folder's lock (or is alone on the database). Throws DatabaseError.
Expired ExpireBefore(SqlConnection& db, std::int64_t firstKeptDay, const std::function<bool()>& goOn = {});
