#include "Migrations.h"

#include <array>

namespace {

// Times are milliseconds since 1970 (UTC) in both databases, so that the same SQL
// groups them by day: received_at / 86400000. Flags are INTEGER 0/1 in SQLite and
// BOOLEAN in PostgreSQL; "WHERE windowed" and "CASE WHEN windowed" read the same in both.
// No column holds the client's address: it is personal data and not needed.
// Indexes cost every report a write: reports_by_time is appended to in order; an index
// that reports fill at random places (by machine, say) belongs to whoever reads by it.
constexpr std::array<Migration, 1> kMigrations = {{
    {1, "reports and rejects",
     R"sql(
CREATE TABLE reports (
    id                INTEGER PRIMARY KEY,
    received_at       INTEGER NOT NULL,
    machine_hash      TEXT,
    chapter           TEXT,
    language          TEXT,
    game_version      TEXT,
    message           TEXT,
    device            TEXT,
    windowed          INTEGER,
    os_name           TEXT,
    os_edition        TEXT,
    os_build          INTEGER,
    os_bits           INTEGER,
    os_description    TEXT,
    processor         TEXT,
    memory_bytes      INTEGER,
    screen_width      INTEGER,
    screen_height     INTEGER,
    locale            TEXT,
    code_page         INTEGER,
    code_page_unknown INTEGER NOT NULL,
    raw_body          BLOB NOT NULL
);
CREATE INDEX reports_by_time ON reports (received_at);
CREATE TABLE rejects (
    id          INTEGER PRIMARY KEY,
    received_at INTEGER NOT NULL,
    reason      TEXT NOT NULL,
    detail      TEXT NOT NULL,
    raw_body    BLOB NOT NULL
);
CREATE INDEX rejects_by_time ON rejects (received_at);
)sql",
     R"sql(
CREATE TABLE reports (
    id                BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    received_at       BIGINT NOT NULL,
    machine_hash      TEXT,
    chapter           TEXT,
    language          TEXT,
    game_version      TEXT,
    message           TEXT,
    device            TEXT,
    windowed          BOOLEAN,
    os_name           TEXT,
    os_edition        TEXT,
    os_build          BIGINT,
    os_bits           INTEGER,
    os_description    TEXT,
    processor         TEXT,
    memory_bytes      BIGINT,
    screen_width      INTEGER,
    screen_height     INTEGER,
    locale            TEXT,
    code_page         INTEGER,
    code_page_unknown BOOLEAN NOT NULL,
    raw_body          BYTEA NOT NULL
);
CREATE INDEX reports_by_time ON reports (received_at);
CREATE TABLE rejects (
    id          BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    received_at BIGINT NOT NULL,
    reason      TEXT NOT NULL,
    detail      TEXT NOT NULL,
    raw_body    BYTEA NOT NULL
);
CREATE INDEX rejects_by_time ON rejects (received_at);
)sql"},
}};

}  // namespace

std::span<const Migration> Migrations()
{
    return kMigrations;
}
