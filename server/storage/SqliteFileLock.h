#pragma once
// One server per SQLite file: the server that stores into a file holds a lock on it
// (flock, which SQLite's own locks do not meet: readers such as a backup or the
// dashboard go on as usual) for as long as it runs. The system lets go of it when the
// process ends, however it ends.
#include "DatabaseHandles.h"

#include <string>

// Opens the file for writing, creating it when there is none, and locks it. Throws
// DatabaseError: Open when the file cannot be had (the message says why: a folder that
// does not exist, permissions), InUse when another server holds it.
// The descriptor is to outlive every SQLite connection of the process to the file:
// closing any descriptor of a file drops the process's POSIX locks on it, SQLite's too.
UniqueDescriptor LockSqliteFile(const std::string& path);
