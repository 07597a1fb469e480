#pragma once
// Owners of the handles the server holds, one each: the database libraries' for every
// connection, and the system's files.
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <memory>

struct SqliteClose {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct SqliteFinalize {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
struct SqliteBackupFinish {
    void operator()(sqlite3_backup* backup) const { sqlite3_backup_finish(backup); }
};
struct PgFinish {
    void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct PgClear {
    void operator()(PGresult* result) const { PQclear(result); }
};
struct PgConninfoFree {
    void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};
struct PgFreeMemory {
    void operator()(unsigned char* memory) const { PQfreemem(memory); }
};
struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
// A file descriptor, held as unique_ptr holds a pointer: -1 is none.
struct DescriptorClose {
    struct pointer {
        int fd = -1;
        pointer() = default;
        pointer(std::nullptr_t) {}
        explicit pointer(int descriptor) : fd(descriptor) {}
        explicit operator bool() const { return fd >= 0; }
        friend bool operator==(pointer, pointer) = default;
    };
    void operator()(pointer descriptor) const { ::close(descriptor.fd); }
};

using UniqueSqlite = std::unique_ptr<sqlite3, SqliteClose>;
using UniqueSqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteFinalize>;
using UniqueSqliteBackup = std::unique_ptr<sqlite3_backup, SqliteBackupFinish>;
using UniquePgConnection = std::unique_ptr<PGconn, PgFinish>;
using UniquePgResult = std::unique_ptr<PGresult, PgClear>;
using UniquePgConninfo = std::unique_ptr<PQconninfoOption, PgConninfoFree>;
using UniquePgMemory = std::unique_ptr<unsigned char, PgFreeMemory>;
using UniqueFile = std::unique_ptr<std::FILE, FileClose>;
using UniqueDescriptor = std::unique_ptr<int, DescriptorClose>;
