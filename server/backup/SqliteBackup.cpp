/*
 * Copies a live SQLite database through SQLite's online backup interface, finds and prunes such
 * copies by name, and puts one back. BackUpSqlite locks the folder, clears leftovers, pins a
 * snapshot, copies its pages into a partial file, checks and syncs that, renames it and prunes
 * last. The file name carries the snapshot's time and BackupTakenAt reads it back, so the folder
 * itself is the record of which copies exist. RestoreSqlite puts a copy through the same checks,
 * then uses the same page copy in the other direction.
 */
#include "SqliteBackup.h"

#include "Clock.h"
#include "storage/DatabaseHandles.h"
#include "storage/Migrations.h"

#include <fcntl.h>
#include <unistd.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <thread>

namespace {

namespace fs = std::filesystem;

// 4096 pages (16 MiB at the default page size) a step: a stopping server waits for one
// step at most.
constexpr int kPagesPerStep = 4096;
// How long a copy waits for a file lock it cannot have (another writer on the file).
constexpr auto kLockWait = std::chrono::seconds(30);
constexpr std::string_view kSuffix = ".sqlite3";
// Comes after kSuffix in a temporary name, which therefore does not end in kSuffix and is not
// taken for a finished copy by BackupTakenAt.
constexpr std::string_view kPartial = ".partial";

std::string SystemError(int number)
{
    return std::generic_category().message(number);
}

UniqueSqlite Open(const std::string& path, int flags)
{
    sqlite3* raw = nullptr;
    // NOMUTEX leaves out SQLite's own locking of the connection, so a connection opened here must
    // not be used by two threads at once.
    const int opened = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    // Owned before the result is looked at: SQLite usually hands back a handle even when opening
    // fails, and that handle both holds the message and has to be closed.
    UniqueSqlite db(raw);
    if (opened != SQLITE_OK) {
        throw BackupError(path + ": cannot open: " + (db ? sqlite3_errmsg(db.get()) : "out of memory"));
    }
    sqlite3_extended_result_codes(db.get(), 1);
    sqlite3_busy_timeout(db.get(), static_cast<int>(std::chrono::milliseconds(kLockWait).count()));
    return db;
}

// The first column of each row, as text (NULL as nothing).
std::vector<std::optional<std::string>> Column(sqlite3* db, const std::string& sql, const std::string& file)
{
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        throw BackupError(file + ": " + sqlite3_errmsg(db));
    }
    const UniqueSqliteStatement statement(raw);
    std::vector<std::optional<std::string>> values;
    int step;
    while ((step = sqlite3_step(raw)) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
        values.push_back(text ? std::optional<std::string>(text) : std::nullopt);
    }
    // Ending on anything but DONE means the rows were cut short, by damage for instance, so the
    // values read so far are dropped and not returned as if complete.
    if (step != SQLITE_DONE) throw BackupError(file + ": " + sqlite3_errmsg(db));
    return values;
}

void Exec(sqlite3* db, const char* sql, const std::string& file)
{
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw BackupError(file + ": " + sqlite3_errmsg(db));
    }
}

// Every page of source's main database into dest's, dest's content replaced.
void CopyPages(sqlite3* source, sqlite3* dest, const std::string& what, const BackupCancelled& cancelled)
{
    UniqueSqliteBackup backup(sqlite3_backup_init(dest, "main", source, "main"));
    // SQLite leaves the error of a failed init in the destination connection, whichever side
    // caused it.
    if (!backup) throw BackupError(what + ": " + sqlite3_errmsg(dest));
    const auto giveUp = std::chrono::steady_clock::now() + kLockWait;
    for (;;) {
        // OK means pages remain and DONE that all are across. BUSY and LOCKED are not fatal to the
        // backup: the same call may be made again, which is what the loop does after a short
        // sleep.
        const int step = sqlite3_backup_step(backup.get(), kPagesPerStep);
        if (step == SQLITE_DONE) break;
        if (step == SQLITE_BUSY || step == SQLITE_LOCKED) {
            if (std::chrono::steady_clock::now() > giveUp) throw BackupError(what + ": the file stayed locked");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } else if (step != SQLITE_OK) {
            throw BackupError(what + ": " + sqlite3_errstr(step));
        }
        // Asked after a wait for a lock as well as after a step that copied. An empty function is
        // not called, so a restore, which passes none, cannot be given up here.
        if (cancelled && cancelled()) throw BackupError(what + ": given up, the server is stopping");
    }
    // Finished by hand because its result can still report a failure; release() keeps
    // UniqueSqliteBackup from finishing the same handle again. When an exception leaves the loop,
    // the owner does it.
    if (const int finished = sqlite3_backup_finish(backup.release()); finished != SQLITE_OK) {
        throw BackupError(what + ": " + sqlite3_errstr(finished));
    }
}

void SyncPath(const fs::path& path, int flags)
{
    const UniqueDescriptor file(DescriptorClose::pointer(::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC)));
    // The || stops at the call that failed, so errno belongs to it whether that was the open or
    // the fsync.
    if (!file || ::fsync(file.get().fd) != 0) {
        throw BackupError(path.string() + ": cannot sync to disk: " + SystemError(errno));
    }
}

std::string Stem(const std::string& database)
{
    // Drops the folder and the last extension: /data/tally.sqlite3 gives tally. Databases that
    // share a backup folder are told apart by this stem alone.
    return fs::path(database).stem().string();
}

// YYYYMMDDTHHMMSS.mmmZ
std::string TimeText(std::int64_t ms)
{
    // 1700000000123 splits into 1700000000 seconds and 123 ms and becomes 20231114T221320.123Z.
    // The width is fixed at 20 characters, which ParseTimeText insists on.
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
    return text;
}

std::optional<std::int64_t> ParseTimeText(const std::string& text)
{
    std::tm utc{};
    int millis = 0;
    char zone = 0;
    int used = 0;
    // Eight conversions are the six date and time fields, the milliseconds and the zone letter; %n
    // is not counted in sscanf's result. It puts the characters consumed into used, which must be
    // 20 so that the match reached the end of the text.
    if (text.size() != 20
        || std::sscanf(text.c_str(), "%4d%2d%2dT%2d%2d%2d.%3d%c%n", &utc.tm_year, &utc.tm_mon, &utc.tm_mday,
                       &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &millis, &zone, &used)
            != 8
        || zone != 'Z' || used != 20) {
        return std::nullopt;
    }
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    // timegm reads the fields as UTC, as TimeText wrote them; mktime would shift them by the local
    // time zone.
    const std::time_t seconds = timegm(&utc);
    // Covers timegm's failure value of -1 along with times before 1970.
    if (seconds < 0) return std::nullopt;
    return static_cast<std::int64_t>(seconds) * 1000 + millis;
}

// Holds the folder's lock: copies into one folder take turns.
UniqueDescriptor LockFolder(const fs::path& folder)
{
    // The lock sits on the folder's own descriptor, so there is no lock file to clean up, and the
    // kernel drops it when the descriptor closes, even if the process is killed. The caller has to
    // keep the returned object for as long as it needs the folder.
    UniqueDescriptor lock(DescriptorClose::pointer(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!lock) throw BackupError("the backup folder " + folder.string() + ": " + SystemError(errno));
    // Waits without a time limit until the other holder is done.
    if (::flock(lock.get().fd, LOCK_EX) != 0) {
        throw BackupError("the backup folder " + folder.string() + ": cannot lock: " + SystemError(errno));
    }
    return lock;
}

// Leftovers of copies that a killed process began: .STEM-*.sqlite3.partial, its journal
// and log.
void RemovePartials(const fs::path& folder, const std::string& stem)
{
    const std::string prefix = "." + stem + "-";
    const std::string marker = std::string(kSuffix) + std::string(kPartial);
    // Call this only with the folder's lock held: a partial file found then has no living writer,
    // while without the lock it could be a copy that another process is still making.
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // The marker is searched for anywhere, not just at the end, because journal and log names
        // go on after it, as in .partial-journal.
        if (name.starts_with(prefix) && name.find(marker) != std::string::npos) {
            std::error_code ignored;
            fs::remove(entry.path(), ignored);
        }
    }
}

// A copy under its temporary name: removed, with its journal, unless kept.
class PartialFile {
public:
    explicit PartialFile(fs::path path) : path_(std::move(path)) {}
    ~PartialFile()
    {
        if (kept_) return;
        std::error_code ignored;
        // The empty string stands for the copy itself. A name that does not exist is no error to
        // fs::remove, so all four can be tried.
        for (const char* extra : {"", "-journal", "-wal", "-shm"}) fs::remove(path_.string() + extra, ignored);
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    const fs::path& Path() const { return path_; }
    void Keep() { kept_ = true; }

private:
    fs::path path_;
    bool kept_ = false;
};

// Goes from the general to the particular: sound pages first, then the schema, then the key, so
// each query relies on what the one before established. Column's errors are caught and replaced
// because each means something different at its place here.
void CheckOpen(sqlite3* db, const std::string& file, const MachineKey& key)
{
    std::vector<std::optional<std::string>> checked;
    try {
        checked = Column(db, "PRAGMA quick_check", file);
    } catch (const BackupError&) {
        throw BackupError(file + " is damaged: " + sqlite3_errmsg(db));
    }
    // A sound file gives exactly one row saying ok; a damaged one gives a row for each problem, of
    // which only the first is quoted.
    if (checked.size() != 1 || checked[0] != "ok") {
        const std::string said = checked.empty() ? "nothing" : checked[0].value_or("?");
        throw BackupError(file + " is damaged: quick_check says " + said);
    }
    std::optional<std::string> version;
    try {
        // An aggregate without GROUP BY gives one row even for an empty table, so at(0) finds a
        // value. It is then NULL and counts as version 0 below.
        version = Column(db, "SELECT max(version) FROM schema_migrations", file).at(0);
    } catch (const BackupError&) {
        throw BackupError(file + " is not a database of tallyserver's (it has no schema_migrations)");
    }
    const int newest = Migrations().back().version;
    const long known = version ? std::strtol(version->c_str(), nullptr, 10) : 0;
    // Only a newer schema is refused; an older one passes.
    if (known > newest) {
        throw BackupError(file + " has schema version " + std::to_string(known) + "; this server knows up to "
                          + std::to_string(newest) + ": use the tallyserver that made it, or a newer one");
    }
    std::optional<std::string> check;
    try {
        // An empty key_state makes at(0) throw std::out_of_range, which is no BackupError, hence
        // the wider catch. A missing table, an empty one and a NULL value all end in the refusal
        // below.
        check = Column(db, "SELECT check_value FROM key_state", file).at(0);
    } catch (const std::exception&) {
        // No key_state: a database from before keyed machine ids.
    }
    if (!check) throw BackupError(file + " holds no machine key's check value (start a server on it once first)");
    if (!key.Matches(*check)) {
        throw BackupError(file
                          + " was keyed with another machine key than this one: it needs the key file of the "
                            "server that stored it");
    }
}

}  // namespace

std::optional<std::int64_t> BackupTakenAt(const fs::path& file, const std::string& database)
{
    const std::string name = file.filename().string();
    const std::string prefix = Stem(database) + "-";
    // The prefix ends in a hyphen and the suffix contains none, so they cannot overlap in a short
    // name and the length computed below cannot wrap under zero.
    if (!name.starts_with(prefix) || !name.ends_with(kSuffix)) return std::nullopt;
    // For the database tally.sqlite3, tally-20231114T221320.123Z.sqlite3 loses 6 characters in
    // front and 8 behind, leaving the 20 of the time. A copy of tally-old also starts with tally-,
    // but leaves old- before its time and is refused for its length.
    return ParseTimeText(name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size()));
}

std::vector<fs::path> BackupsIn(const fs::path& folder, const std::string& database)
{
    std::vector<std::pair<std::int64_t, fs::path>> found;
    std::error_code error;
    // A folder that cannot be opened gives an empty list here and no exception, the same as a
    // folder without copies.
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (const auto taken = BackupTakenAt(entry.path(), database); taken && entry.is_regular_file()) {
            found.emplace_back(*taken, entry.path());
        }
    }
    std::sort(found.begin(), found.end());
    std::vector<fs::path> files;
    for (auto& [taken, path] : found) files.push_back(std::move(path));
    return files;
}

std::optional<std::string> BackupFolderMistake(const fs::path& folder)
{
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        return "the backup folder " + folder.string() + " does not exist (make it, or name another)";
    }
    // Creating, renaming and removing entries takes both write and search permission on a folder.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        return "cannot write in the backup folder " + folder.string() + ": " + SystemError(errno);
    }
    return std::nullopt;
}

void CheckBackup(const std::string& file, const MachineKey& key)
{
    std::error_code error;
    if (!fs::is_regular_file(file, error)) throw BackupError(file + ": no such file");
    const UniqueSqlite db = Open(file, SQLITE_OPEN_READONLY);
    CheckOpen(db.get(), file, key);
}

BackupMade BackUpSqlite(const std::string& database, const MachineKey& key, const fs::path& folder, std::size_t keep,
                        const BackupCancelled& cancelled)
{
    if (const auto mistake = BackupFolderMistake(folder)) throw BackupError(*mistake);
    std::error_code error;
    if (!fs::is_regular_file(database, error)) throw BackupError(database + ": no such database file");
    const std::string stem = Stem(database);
    // Held until the function returns, so clearing leftovers, copying and pruning all happen with
    // no other copy at work in this folder.
    const UniqueDescriptor lock = LockFolder(folder);
    RemovePartials(folder, stem);

    const UniqueSqlite source = Open(database, SQLITE_OPEN_READONLY);
    // A read transaction pins the snapshot: the server's commits meanwhile go to its log and
    // are not in this copy, rather than start the copy over.
    Exec(source.get(), "BEGIN", database);
    // BEGIN alone takes no snapshot: SQLite starts the read transaction at the first read, and
    // this query is that read. The time noted next is therefore the snapshot's, not the end of the
    // copy's.
    Column(source.get(), "SELECT count(*) FROM sqlite_schema", database);
    BackupMade made;
    made.takenAtMs = NowMillis();
    const std::string name = stem + "-" + TimeText(made.takenAtMs) + std::string(kSuffix);
    made.file = folder / name;
    // In the same folder as the final name, so the rename stays within one file system and happens
    // in one step.
    PartialFile partial(folder / ("." + name + std::string(kPartial)));
    {
        // Made by hand first: the copy holds players' data, for the owner's eyes alone.
        const UniqueDescriptor file(
            DescriptorClose::pointer(::open(partial.Path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)));
        // O_EXCL refuses a name that already exists. SQLite takes an empty file for an empty
        // database, so dest can open this one and the file keeps its 0600 mode.
        if (!file) throw BackupError(partial.Path().string() + ": cannot create: " + SystemError(errno));
    }
    {
        const UniqueSqlite dest = Open(partial.Path(), SQLITE_OPEN_READWRITE);
        CopyPages(source.get(), dest.get(), "copying " + database + " to " + partial.Path().string(), cancelled);
        Exec(source.get(), "COMMIT", database);
        // One file that stands alone, with no log beside it.
        Column(dest.get(), "PRAGMA journal_mode=DELETE", partial.Path());
        // Messages give the final name although the data still has the partial one. A failed check
        // throws, and PartialFile then removes the copy.
        CheckOpen(dest.get(), made.file.string(), key);
    }
    // Synced before the rename: the other way round, a power cut could leave the final name on a
    // file whose pages never reached the disk.
    SyncPath(partial.Path(), 0);
    if (::rename(partial.Path().c_str(), made.file.c_str()) != 0) {
        throw BackupError(made.file.string() + ": cannot rename the copy: " + SystemError(errno));
    }
    partial.Keep();
    made.bytes = fs::file_size(made.file, error);
    const std::vector<fs::path> copies = BackupsIn(folder, database);
    // The list is oldest first: with 5 copies and keep at 3, indexes 0 and 1 go. Adding on the
    // left avoids an unsigned subtraction that would wrap when there are fewer copies than keep. A
    // keep of 0 counts as 1.
    for (std::size_t i = 0; i + std::max<std::size_t>(keep, 1) < copies.size(); ++i) {
        // A copy that cannot be removed is left out of the list and comes up again at the next
        // pruning.
        if (fs::remove(copies[i], error)) made.removed.push_back(copies[i]);
    }
    // The rename and the removals are changes to the folder, so they last through a power cut only
    // once the folder itself is synced.
    SyncPath(folder, O_DIRECTORY);
    return made;
}

void RestoreSqlite(const std::string& copy, const std::string& database, const MachineKey& key)
{
    // Comes before the database is opened for writing, so a refused copy changes nothing and does
    // not create a missing database file.
    CheckBackup(copy, key);
    const UniqueSqlite source = Open(copy, SQLITE_OPEN_READONLY);
    const UniqueSqlite dest = Open(database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // Makes SQLite sync the log at each commit in WAL mode too, which the checkpoint step below
    // counts on.
    Exec(dest.get(), "PRAGMA synchronous=FULL", database);
    CopyPages(source.get(), dest.get(), "restoring " + copy + " into " + database, {});
    // In WAL mode the restored pages are in the log, synced: move them into the file.
    Column(dest.get(), "PRAGMA wal_checkpoint(TRUNCATE)", database);
}
