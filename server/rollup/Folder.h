#pragma once
// The one background folder of a database: a thread of a storing server that folds new
// reports into the roll-ups (Fold.h), a chunk per transaction, from where the last fold
// stopped (fold_state.folded_id), so that the dashboard only ever reads. On PostgreSQL
// every storing server runs one and the one that holds a session advisory lock
// (advisory_lock::kFolder) folds; the others try again now and then, and take over when
// that server stops or loses its connection. SQLite has one server per file.
//
// Before folding, it converts the reports stored before keyed machine ids, a chunk per
// transaction (privacy/KeyState.h); reports not yet converted are not folded.
//
// PostgreSQL gives out ids before their transactions commit, so a report with a lower id
// can become visible after one with a higher id. Every storing transaction holds
// kIngestFence shared; the folder takes it exclusively for a moment to read the highest
// id below which every transaction has ended.
#include "privacy/MachineKey.h"
#include "storage/SqlConnection.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// How far the roll-ups are.
struct FoldProgress {
    std::int64_t folded = 0;  // every report id up to this one is folded in
    std::int64_t latest = 0;  // the highest report id stored
};

// Folds every report stored before the call, a chunk per transaction; after each, onChunk
// is told the progress and says whether to go on. The caller holds the folder's lock (or
// is alone on the database). Returns how many reports were folded. Throws DatabaseError.
std::int64_t CatchUp(SqlConnection& db, std::int64_t chunk,
                     const std::function<bool(const FoldProgress&)>& onChunk = {});

// What /api/status reads: the folder's last word, and the highest id stored now.
FoldProgress ReadProgress(SqlConnection& db);

class Folder {
public:
    // location: the storing server's database (a write connection of its own). key: what
    // the reports stored before keyed ids are converted with, before they are folded.
    // keepDays: the retention window, whose pass it runs once a day (privacy/Expiry.h).
    Folder(std::string location, const MachineKey& key, int keepDays,
           std::chrono::milliseconds every = std::chrono::milliseconds(500));
    // Stops after the chunk in hand.
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

private:
    void Run();
    // Whether this server may fold now: on PostgreSQL, whether it holds the lock.
    bool MayFold(SqlConnection& db);

    const std::string location_;
    const MachineKey& key_;
    const int keepDays_;
    std::int64_t expiredOn_ = 0;  // the day of the last retention pass (folder thread only)
    const std::chrono::milliseconds every_;
    bool holdsLock_ = false;  // folder thread only
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};
