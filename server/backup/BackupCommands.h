#pragma once
// tallyserver backup and restore: a copy of the SQLite database made now, beside a running
// server, and the database put back from one with no server on it (SqliteBackup.h).
#include "Settings.h"

#include <ostream>

// Run the command; what it did, or why it could not, goes to report. Return the exit
// status: 0 when done, 1 otherwise.
int RunBackupCommand(const BackupCommand& command, const Settings& settings, std::ostream& report);
int RunRestoreCommand(const RestoreCommand& command, const Settings& settings, std::ostream& report);
