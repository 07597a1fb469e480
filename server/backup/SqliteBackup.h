#pragma once
// Copies of an SQLite database made while the server stores into it, and a database put
// back from one. A copy is written under a temporary name, checked (quick_check, a schema
// this server knows, the machine key's check value), synced and only then given its final
// name, STEM-YYYYMMDDTHHMMSS.mmmZ.sqlite3 (UTC, when its snapshot was taken): a file of that
// name is a good copy.
#include "privacy/MachineKey.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class BackupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct BackupMade {
    std::filesystem::path file;
    std::int64_t takenAtMs = 0;  // the snapshot's time
    std::uintmax_t bytes = 0;
    std::vector<std::filesystem::path> removed;  // older copies let go
};

// Whether to give up a copy half made (the server stopping); asked between steps.
using BackupCancelled = std::function<bool()>;

// Copies database into folder, checks the copy against key, then keeps the newest keep
// copies of that database there (older ones of its name are removed; no other file is
// touched). Copies into one folder take turns. Throws BackupError; nothing is left of a
// copy that failed.
BackupMade BackUpSqlite(const std::string& database, const MachineKey& key, const std::filesystem::path& folder,
                        std::size_t keep, const BackupCancelled& cancelled = {});

// The good copies of database in folder, oldest first.
std::vector<std::filesystem::path> BackupsIn(const std::filesystem::path& folder, const std::string& database);
// When the copy was taken, from its name (milliseconds since 1970); nothing for a name
// that is not a copy's of database.
std::optional<std::int64_t> BackupTakenAt(const std::filesystem::path& file, const std::string& database);

// What makes folder unfit for copies (missing, not writable), in words; nothing when fine.
std::optional<std::string> BackupFolderMistake(const std::filesystem::path& folder);

// Throws BackupError unless file opens, passes quick_check, has a schema this server
// knows and was keyed with key.
void CheckBackup(const std::string& file, const MachineKey& key);

// Checks the copy, then replaces everything in database with it in one transaction
// (readers see the old content or the new), making the file when it is missing. The
// caller holds the file's lock (no server stores into it). Throws BackupError.
void RestoreSqlite(const std::string& copy, const std::string& database, const MachineKey& key);
