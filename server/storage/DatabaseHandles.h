#pragma once
// Owners of the database libraries' handles, one each, for every connection.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <memory>

struct SqliteClose {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct SqliteFinalize {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
struct PgFinish {
    void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct PgClear {
    void operator()(PGresult* result) const { PQclear(result); }
};
struct PgFreeMemory {
    void operator()(unsigned char* memory) const { PQfreemem(memory); }
};

using UniqueSqlite = std::unique_ptr<sqlite3, SqliteClose>;
using UniqueSqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteFinalize>;
using UniquePgConnection = std::unique_ptr<PGconn, PgFinish>;
using UniquePgResult = std::unique_ptr<PGresult, PgClear>;
using UniquePgMemory = std::unique_ptr<unsigned char, PgFreeMemory>;
