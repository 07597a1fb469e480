#pragma once
// The schema, as numbered steps. A database records the steps it has taken in
// schema_migrations; the server takes the missing ones at start. Steps are never edited
// once released: a change is a new step.
#include "SqlConnection.h"

#include <span>
#include <string_view>

struct Migration {
    int version;
    std::string_view description;
    std::string_view sqlite;
    std::string_view postgres;
};

std::span<const Migration> Migrations();

// Brings the schema to the newest version this server knows, each missing step in order,
// in one transaction. Safe when several servers start on one database at once. Throws
// SchemaTooNew when the database is newer than this server, else DatabaseError.
void Migrate(SqlConnection& db);
