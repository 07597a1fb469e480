/*
 * Opens an SQLite file and takes an exclusive flock on it, so that a second server on the same
 * file is turned away at once. The folder is checked before the file is opened or created, and its
 * write permission after, so that each cause gets its own message. The lock lives as long as the
 * returned descriptor stays open.
 */
#include "SqliteFileLock.h"

#include "DatabaseError.h"
#include "DatabaseLocation.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace {

std::string SystemError(int number)
{
    return std::generic_category().message(number);
}

}  // namespace

UniqueDescriptor LockSqliteFile(const std::string& path)
{
    const std::string name = "SQLite " + path + ": ";
    if (const auto folder = MissingFolderOf(path)) {
        throw DatabaseError(name + "cannot create the file: the folder " + *folder
                                + " does not exist (make it, or give another path)",
                            DatabaseFailure::Open);
    }
    // O_CLOEXEC keeps the descriptor out of programs this process starts; an inherited copy would
    // hold the lock after the server has ended.
    UniqueDescriptor file(
        DescriptorClose::pointer(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644)));
    if (!file)
        throw DatabaseError(name + "cannot open the file for writing: " + SystemError(errno), DatabaseFailure::Open);
    // SQLite makes its write-ahead log and its index (-wal, -shm) beside the file.
    std::string folder = std::filesystem::path(path).parent_path().string();
    // A bare name such as reports.sqlite3 has no parent path and lies in the working directory.
    if (folder.empty()) folder = ".";
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        throw DatabaseError(name + "cannot write in the folder " + folder
                                + ", where SQLite keeps its log beside the file: " + SystemError(errno),
                            DatabaseFailure::Open);
    }
    // With LOCK_NB a held lock is reported as EWOULDBLOCK instead of being waited for.
    if (::flock(file.get().fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            throw DatabaseError(
                name
                    + "another tallyserver stores into this file; one server per SQLite file (stop "
                      "the other one, or give this one a file of its own; PostgreSQL takes several servers)",
                DatabaseFailure::InUse);
        }
        throw DatabaseError(name + "cannot lock the file: " + SystemError(errno), DatabaseFailure::Open);
    }
    return file;
}
