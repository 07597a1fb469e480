/*
 * Runs the backup and restore commands: each opens the machine key from the settings' secret file,
 * hands the work to SqliteBackup and writes the outcome to report. A standard exception ends as a
 * message and exit code 1, success as 0.
 */
#include "BackupCommands.h"

#include "SqliteBackup.h"
#include "storage/DatabaseError.h"
#include "storage/SqliteFileLock.h"

#include <filesystem>

int RunBackupCommand(const BackupCommand& command, const Settings& settings, std::ostream& report)
{
    try {
        const MachineKey key(SecretFileOf(settings));
        const BackupMade made = BackUpSqlite(settings.database, key, command.folder, settings.backupKeep);
        report << "backed up " << settings.database << " to " << made.file.string() << " (" << made.bytes
               << " bytes, checked)";
        // Copies removed in the same run are named on the same line, by file name only.
        for (const auto& removed : made.removed) report << "; removed " << removed.filename().string();
        report << "\n";
        return 0;
    } catch (const std::exception& error) {
        report << "tallyserver: " << error.what() << "\n";
        return 1;
    }
}

int RunRestoreCommand(const RestoreCommand& command, const Settings& settings, std::ostream& report)
{
    try {
        const MachineKey key(SecretFileOf(settings));
        // No server may store into the file meanwhile (one that runs, or starts, is refused).
        const UniqueDescriptor lock = LockSqliteFile(settings.database);
        RestoreSqlite(command.copy, settings.database, key);
        report << "restored " << settings.database << " from " << command.copy << "\n";
        return 0;
    } catch (const std::exception& error) {
        report << "tallyserver: " << error.what() << "\n";
        return 1;
    }
}
