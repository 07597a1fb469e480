#include "Migrations.h"

#include "AdvisoryLocks.h"
#include "Clock.h"

#include <array>
#include <set>

namespace {

// Times are milliseconds since 1970 (UTC) in both databases, so that the same SQL
// groups them by day: received_at / 86400000. Flags are INTEGER 0/1 in SQLite and
// BOOLEAN in PostgreSQL; "WHERE windowed" and "CASE WHEN windowed" read the same in both.
// No column holds the client's address: it is personal data and not needed.
// Indexes cost every report a write: reports_by_time is appended to in order; an index
// that reports fill at random places (by machine, say) belongs to whoever reads by it.
constexpr std::array<Migration, 9> kMigrations = {{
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
    // The dashboard's first roll-ups (made anew by step 3), kept from the reports up to
    // dashboard_state.folded_id. Days are UTC days (received_at / 86400000). Machines are
    // numbered (machine_id 0: reports without a hash) and keep the facts of their latest
    // report; texts that a report lacks are '' here, so that they can be part of a key.
    {2, "dashboard roll-ups",
     R"sql(
CREATE TABLE dashboard_state (
    id        INTEGER PRIMARY KEY CHECK (id = 1),
    folded_id INTEGER NOT NULL
);
INSERT INTO dashboard_state (id, folded_id) VALUES (1, 0);
CREATE TABLE machines (
    id           INTEGER PRIMARY KEY,
    machine_hash  TEXT NOT NULL UNIQUE,
    first_day     INTEGER NOT NULL,
    last_at       INTEGER NOT NULL,
    os_name       TEXT,
    os_bits       INTEGER,
    processor     TEXT,
    processor_maker TEXT,
    memory_bytes  INTEGER,
    screen_width  INTEGER,
    screen_height INTEGER,
    windowed      INTEGER,
    locale        TEXT,
    language      TEXT
);
CREATE TABLE machine_days (
    day           INTEGER NOT NULL,
    machine_id    INTEGER NOT NULL,
    game_version  TEXT NOT NULL,
    reports       INTEGER NOT NULL,
    last_at       INTEGER NOT NULL,
    PRIMARY KEY (day, machine_id, game_version)
) WITHOUT ROWID;
CREATE TABLE chapters (
    id      INTEGER PRIMARY KEY,
    chapter TEXT NOT NULL UNIQUE
);
CREATE TABLE chapter_days (
    day          INTEGER NOT NULL,
    chapter_id   INTEGER NOT NULL,
    machine_id   INTEGER NOT NULL,
    game_version TEXT NOT NULL,
    PRIMARY KEY (day, chapter_id, machine_id, game_version)
) WITHOUT ROWID;
CREATE TABLE sessions (
    id           INTEGER PRIMARY KEY,
    machine_id   INTEGER NOT NULL,
    game_version TEXT NOT NULL,
    start_at     INTEGER NOT NULL,
    end_at       INTEGER NOT NULL,
    reports      INTEGER NOT NULL
);
CREATE INDEX sessions_by_machine ON sessions (machine_id, game_version, start_at);
CREATE INDEX sessions_by_start ON sessions (start_at, game_version, machine_id, end_at);
CREATE TABLE session_fold (
    machine_id   INTEGER NOT NULL,
    game_version TEXT NOT NULL,
    part         INTEGER NOT NULL,
    start_at     INTEGER NOT NULL,
    end_at       INTEGER NOT NULL,
    reports      INTEGER NOT NULL
);
)sql",
     R"sql(
CREATE TABLE dashboard_state (
    id        INTEGER PRIMARY KEY CHECK (id = 1),
    folded_id BIGINT NOT NULL
);
INSERT INTO dashboard_state (id, folded_id) VALUES (1, 0);
CREATE TABLE machines (
    id           BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    machine_hash  TEXT NOT NULL UNIQUE,
    first_day     INTEGER NOT NULL,
    last_at       BIGINT NOT NULL,
    os_name       TEXT,
    os_bits       INTEGER,
    processor     TEXT,
    processor_maker TEXT,
    memory_bytes  BIGINT,
    screen_width  INTEGER,
    screen_height INTEGER,
    windowed      INTEGER,
    locale        TEXT,
    language      TEXT
);
CREATE TABLE machine_days (
    day           INTEGER NOT NULL,
    machine_id    BIGINT NOT NULL,
    game_version  TEXT NOT NULL,
    reports       BIGINT NOT NULL,
    last_at       BIGINT NOT NULL,
    PRIMARY KEY (day, machine_id, game_version)
);
CREATE TABLE chapters (
    id      BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    chapter TEXT NOT NULL UNIQUE
);
CREATE TABLE chapter_days (
    day          INTEGER NOT NULL,
    chapter_id   BIGINT NOT NULL,
    machine_id   BIGINT NOT NULL,
    game_version TEXT NOT NULL,
    PRIMARY KEY (day, chapter_id, machine_id, game_version)
);
CREATE TABLE sessions (
    id           BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    machine_id   BIGINT NOT NULL,
    game_version TEXT NOT NULL,
    start_at     BIGINT NOT NULL,
    end_at       BIGINT NOT NULL,
    reports      BIGINT NOT NULL
);
CREATE INDEX sessions_by_machine ON sessions (machine_id, game_version, start_at);
CREATE INDEX sessions_by_start ON sessions (start_at, game_version, machine_id, end_at);
CREATE UNLOGGED TABLE session_fold (
    machine_id   BIGINT NOT NULL,
    game_version TEXT NOT NULL,
    part         BIGINT NOT NULL,
    start_at     BIGINT NOT NULL,
    end_at       BIGINT NOT NULL,
    reports      BIGINT NOT NULL
);
)sql"},
    // Reports gain their game ('' for /collect). The roll-ups are made anew, as docs/rollups.md
    // describes: machines numbered per game, sets of machine numbers per game, day, kind
    // and version (version_id 0: every version), plain per-day figures beside them, the
    // facet sets of the hardware survey. They are folded in again from the first report in
    // the background (rollup/Folder.h); the dashboard answers meanwhile and tells how far
    // the folder is. On PostgreSQL the reports move into a table partitioned by day.
    {3, "games, partitioned reports, roll-ups of machine sets",
     R"sql(
ALTER TABLE reports ADD COLUMN game TEXT NOT NULL DEFAULT '';
DROP TABLE session_fold;
DROP TABLE sessions;
DROP TABLE chapter_days;
DROP TABLE chapters;
DROP TABLE machine_days;
DROP TABLE machines;
DROP TABLE dashboard_state;
CREATE TABLE fold_state (
    id        INTEGER PRIMARY KEY CHECK (id = 1),
    folded_id INTEGER NOT NULL,
    seen_id   INTEGER NOT NULL,
    folded_at INTEGER NOT NULL
);
INSERT INTO fold_state (id, folded_id, seen_id, folded_at) VALUES (1, 0, 0, 0);
CREATE TABLE versions (
    game    TEXT NOT NULL,
    id      INTEGER NOT NULL,
    version TEXT NOT NULL,
    PRIMARY KEY (game, id),
    UNIQUE (game, version)
);
CREATE TABLE chapters (
    id      INTEGER PRIMARY KEY,
    chapter TEXT NOT NULL UNIQUE
);
CREATE TABLE machines (
    game            TEXT NOT NULL,
    id              INTEGER NOT NULL,
    machine_hash    TEXT NOT NULL,
    first_day       INTEGER NOT NULL,
    last_at         INTEGER NOT NULL,
    last_id         INTEGER NOT NULL,
    os_name         TEXT,
    os_bits         INTEGER,
    processor       TEXT,
    processor_maker TEXT,
    memory_bytes    INTEGER,
    screen_width    INTEGER,
    screen_height   INTEGER,
    windowed        INTEGER,
    locale          TEXT,
    language        TEXT,
    PRIMARY KEY (game, id),
    UNIQUE (game, machine_hash)
);
CREATE TABLE machine_days (
    game       TEXT NOT NULL,
    machine_id INTEGER NOT NULL,
    day        INTEGER NOT NULL,
    PRIMARY KEY (game, machine_id, day)
) WITHOUT ROWID;
CREATE TABLE sessions (
    game       TEXT NOT NULL,
    machine_id INTEGER NOT NULL,
    version_id INTEGER NOT NULL,
    start_at   INTEGER NOT NULL,
    end_at     INTEGER NOT NULL,
    reports    INTEGER NOT NULL,
    PRIMARY KEY (game, machine_id, version_id, start_at)
) WITHOUT ROWID;
CREATE TABLE day_figures (
    game            TEXT NOT NULL,
    day             INTEGER NOT NULL,
    version_id      INTEGER NOT NULL,
    reports         INTEGER NOT NULL,
    sessions        INTEGER NOT NULL,
    session_lengths BLOB NOT NULL,
    PRIMARY KEY (game, day, version_id)
);
CREATE TABLE day_sets (
    game       TEXT NOT NULL,
    kind       INTEGER NOT NULL,
    version_id INTEGER NOT NULL,
    day        INTEGER NOT NULL,
    item       INTEGER NOT NULL,
    machines   INTEGER NOT NULL,
    members    BLOB,
    PRIMARY KEY (game, kind, version_id, day, item)
);
CREATE TABLE facet_sets (
    game     TEXT NOT NULL,
    facet    TEXT NOT NULL,
    value    TEXT NOT NULL,
    block    INTEGER NOT NULL,
    machines INTEGER NOT NULL,
    members  BLOB NOT NULL,
    PRIMARY KEY (game, facet, value, block)
);
)sql",
     R"sql(
ALTER TABLE reports RENAME TO reports_unpartitioned;
ALTER INDEX reports_by_time RENAME TO reports_unpartitioned_by_time;
ALTER INDEX reports_pkey RENAME TO reports_unpartitioned_pkey;
CREATE SEQUENCE report_ids;
CREATE TABLE reports (
    id                BIGINT NOT NULL DEFAULT nextval('report_ids'),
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
    raw_body          BYTEA NOT NULL,
    game              TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (id, received_at)
) PARTITION BY RANGE (received_at);
ALTER SEQUENCE report_ids OWNED BY reports.id;
CREATE INDEX reports_by_time ON reports (received_at);
-- The partition of a UTC day, made alone with a CHECK of its range and then attached: the
-- attach stops no insert, and the CHECK spares it a scan. Servers take turns (the key is
-- advisory_lock::kPartitions).
CREATE FUNCTION tally_report_partition(day BIGINT) RETURNS void LANGUAGE plpgsql AS $$
DECLARE
    name TEXT := 'reports_' || to_char(date '1970-01-01' + day::integer, 'YYYYMMDD');
    low BIGINT := day * 86400000;
    high BIGINT := (day + 1) * 86400000;
BEGIN
    PERFORM pg_advisory_xact_lock(7311482394);
    IF to_regclass(name) IS NOT NULL THEN
        RETURN;
    END IF;
    EXECUTE format('CREATE TABLE %I (LIKE reports INCLUDING DEFAULTS, CHECK (received_at >= %s AND received_at < %s))',
                   name, low, high);
    EXECUTE format('ALTER TABLE reports ATTACH PARTITION %I FOR VALUES FROM (%s) TO (%s)', name, low, high);
END $$;
SELECT tally_report_partition(day) FROM (SELECT DISTINCT received_at / 86400000 AS day FROM reports_unpartitioned) days;
INSERT INTO reports (id, received_at, machine_hash, chapter, language, game_version, message, device, windowed, os_name,
                     os_edition, os_build, os_bits, os_description, processor, memory_bytes, screen_width,
                     screen_height, locale, code_page, code_page_unknown, raw_body)
SELECT id, received_at, machine_hash, chapter, language, game_version, message, device, windowed, os_name, os_edition,
       os_build, os_bits, os_description, processor, memory_bytes, screen_width, screen_height, locale, code_page,
       code_page_unknown, raw_body
FROM reports_unpartitioned;
SELECT setval('report_ids', (SELECT coalesce(max(id), 0) + 1 FROM reports_unpartitioned), false);
DROP TABLE reports_unpartitioned;
DROP TABLE session_fold;
DROP TABLE sessions;
DROP TABLE chapter_days;
DROP TABLE chapters;
DROP TABLE machine_days;
DROP TABLE machines;
DROP TABLE dashboard_state;
CREATE TABLE fold_state (
    id        INTEGER PRIMARY KEY CHECK (id = 1),
    folded_id BIGINT NOT NULL,
    seen_id   BIGINT NOT NULL,
    folded_at BIGINT NOT NULL
);
INSERT INTO fold_state (id, folded_id, seen_id, folded_at) VALUES (1, 0, 0, 0);
CREATE TABLE versions (
    game    TEXT NOT NULL,
    id      BIGINT NOT NULL,
    version TEXT NOT NULL,
    PRIMARY KEY (game, id),
    UNIQUE (game, version)
);
CREATE TABLE chapters (
    id      BIGINT PRIMARY KEY,
    chapter TEXT NOT NULL UNIQUE
);
CREATE TABLE machines (
    game            TEXT NOT NULL,
    id              BIGINT NOT NULL,
    machine_hash    TEXT NOT NULL,
    first_day       INTEGER NOT NULL,
    last_at         BIGINT NOT NULL,
    last_id         BIGINT NOT NULL,
    os_name         TEXT,
    os_bits         INTEGER,
    processor       TEXT,
    processor_maker TEXT,
    memory_bytes    BIGINT,
    screen_width    INTEGER,
    screen_height   INTEGER,
    windowed        INTEGER,
    locale          TEXT,
    language        TEXT,
    PRIMARY KEY (game, id),
    UNIQUE (game, machine_hash)
);
CREATE TABLE machine_days (
    game       TEXT NOT NULL,
    machine_id BIGINT NOT NULL,
    day        INTEGER NOT NULL,
    PRIMARY KEY (game, machine_id, day)
);
CREATE TABLE sessions (
    game       TEXT NOT NULL,
    machine_id BIGINT NOT NULL,
    version_id BIGINT NOT NULL,
    start_at   BIGINT NOT NULL,
    end_at     BIGINT NOT NULL,
    reports    BIGINT NOT NULL,
    PRIMARY KEY (game, machine_id, version_id, start_at)
);
CREATE TABLE day_figures (
    game            TEXT NOT NULL,
    day             INTEGER NOT NULL,
    version_id      BIGINT NOT NULL,
    reports         BIGINT NOT NULL,
    sessions        BIGINT NOT NULL,
    session_lengths BYTEA NOT NULL,
    PRIMARY KEY (game, day, version_id)
);
CREATE TABLE day_sets (
    game       TEXT NOT NULL,
    kind       INTEGER NOT NULL,
    version_id BIGINT NOT NULL,
    day        INTEGER NOT NULL,
    item       BIGINT NOT NULL,
    machines   BIGINT NOT NULL,
    members    BYTEA,
    PRIMARY KEY (game, kind, version_id, day, item)
);
CREATE TABLE facet_sets (
    game     TEXT NOT NULL,
    facet    TEXT NOT NULL,
    value    TEXT NOT NULL,
    block    INTEGER NOT NULL,
    machines BIGINT NOT NULL,
    members  BYTEA NOT NULL,
    PRIMARY KEY (game, facet, value, block)
);
)sql"},
    // Machine ids become keyed (privacy/MachineKey.h). key_state holds the key's check value
    // and how far the reports and rejects stored before this step are converted (in chunks,
    // by the folder, while ingest goes on). The roll-ups knew machines by their plain hash:
    // they are folded anew, and the folder folds no report before it is converted, so no
    // machine is counted under both ids. expiry_state: the first day whose sets of machines
    // are kept (privacy/Expiry.h); day_facets: the hardware shares of the days before it.
    {4, "keyed machine ids, retention",
     R"sql(
CREATE TABLE key_state (
    id            INTEGER PRIMARY KEY CHECK (id = 1),
    check_value   TEXT,
    reports_until INTEGER NOT NULL,
    reports_done  INTEGER NOT NULL,
    rejects_until INTEGER NOT NULL,
    rejects_done  INTEGER NOT NULL
);
INSERT INTO key_state (id, check_value, reports_until, reports_done, rejects_until, rejects_done)
SELECT 1, NULL, (SELECT coalesce(max(id), 0) FROM reports), 0, (SELECT coalesce(max(id), 0) FROM rejects), 0;
CREATE TABLE expiry_state (
    id         INTEGER PRIMARY KEY CHECK (id = 1),
    kept_from  INTEGER NOT NULL,
    expired_at INTEGER NOT NULL
);
INSERT INTO expiry_state (id, kept_from, expired_at) VALUES (1, 0, 0);
CREATE TABLE day_facets (
    game     TEXT NOT NULL,
    day      INTEGER NOT NULL,
    facet    TEXT NOT NULL,
    value    TEXT NOT NULL,
    machines INTEGER NOT NULL,
    PRIMARY KEY (game, day, facet, value)
);
DELETE FROM machines;
DELETE FROM machine_days;
DELETE FROM sessions;
DELETE FROM day_figures;
DELETE FROM day_sets;
DELETE FROM facet_sets;
UPDATE fold_state SET folded_id = 0, seen_id = 0, folded_at = 0;
)sql",
     R"sql(
CREATE TABLE key_state (
    id            INTEGER PRIMARY KEY CHECK (id = 1),
    check_value   TEXT,
    reports_until BIGINT NOT NULL,
    reports_done  BIGINT NOT NULL,
    rejects_until BIGINT NOT NULL,
    rejects_done  BIGINT NOT NULL
);
INSERT INTO key_state (id, check_value, reports_until, reports_done, rejects_until, rejects_done)
SELECT 1, NULL, (SELECT coalesce(max(id), 0) FROM reports), 0, (SELECT coalesce(max(id), 0) FROM rejects), 0;
CREATE TABLE expiry_state (
    id         INTEGER PRIMARY KEY CHECK (id = 1),
    kept_from  INTEGER NOT NULL,
    expired_at BIGINT NOT NULL
);
INSERT INTO expiry_state (id, kept_from, expired_at) VALUES (1, 0, 0);
CREATE TABLE day_facets (
    game     TEXT NOT NULL,
    day      INTEGER NOT NULL,
    facet    TEXT NOT NULL,
    value    TEXT NOT NULL,
    machines BIGINT NOT NULL,
    PRIMARY KEY (game, day, facet, value)
);
TRUNCATE machines, machine_days, sessions, day_figures, day_sets, facet_sets;
UPDATE fold_state SET folded_id = 0, seen_id = 0, folded_at = 0;
)sql"},
    // The messages' roll-ups (each text once per game, its reports per day and version,
    // its machines as day sets of their own kind) and the last hours' figures per minute.
    // Reports folded before them are folded in again from the first.
    {5, "roll-ups of messages and of minutes",
     R"sql(
CREATE TABLE messages (
    game      TEXT NOT NULL,
    id        INTEGER NOT NULL,
    text      TEXT NOT NULL,
    text_hash INTEGER NOT NULL,
    first_day INTEGER NOT NULL,
    last_day  INTEGER NOT NULL,
    PRIMARY KEY (game, id)
);
CREATE INDEX messages_by_hash ON messages (game, text_hash);
CREATE TABLE message_days (
    game       TEXT NOT NULL,
    version_id INTEGER NOT NULL,
    day        INTEGER NOT NULL,
    message_id INTEGER NOT NULL,
    reports    INTEGER NOT NULL,
    PRIMARY KEY (game, version_id, day, message_id)
);
CREATE TABLE minute_figures (
    game    TEXT NOT NULL,
    minute  INTEGER NOT NULL,
    reports INTEGER NOT NULL,
    members BLOB NOT NULL,
    PRIMARY KEY (game, minute)
);
DELETE FROM versions;
DELETE FROM chapters;
DELETE FROM machines;
DELETE FROM machine_days;
DELETE FROM sessions;
DELETE FROM day_figures;
DELETE FROM day_sets;
DELETE FROM facet_sets;
UPDATE fold_state SET folded_id = 0, folded_at = 0;
)sql",
     R"sql(
CREATE TABLE messages (
    game      TEXT NOT NULL,
    id        BIGINT NOT NULL,
    text      TEXT NOT NULL,
    text_hash BIGINT NOT NULL,
    first_day INTEGER NOT NULL,
    last_day  INTEGER NOT NULL,
    PRIMARY KEY (game, id)
);
CREATE INDEX messages_by_hash ON messages (game, text_hash);
CREATE TABLE message_days (
    game       TEXT NOT NULL,
    version_id BIGINT NOT NULL,
    day        INTEGER NOT NULL,
    message_id BIGINT NOT NULL,
    reports    BIGINT NOT NULL,
    PRIMARY KEY (game, version_id, day, message_id)
);
CREATE TABLE minute_figures (
    game    TEXT NOT NULL,
    minute  BIGINT NOT NULL,
    reports BIGINT NOT NULL,
    members BYTEA NOT NULL,
    PRIMARY KEY (game, minute)
);
DELETE FROM versions;
DELETE FROM chapters;
DELETE FROM machines;
DELETE FROM machine_days;
DELETE FROM sessions;
DELETE FROM day_figures;
DELETE FROM day_sets;
DELETE FROM facet_sets;
UPDATE fold_state SET folded_id = 0, folded_at = 0;
)sql"},
    // SQLite gave a new row max(id) + 1, so an id came back after the newest rows were
    // deleted (by forget, or retention emptying the table), below fold_state.folded_id:
    // such a report was never folded. AUTOINCREMENT never hands an id out twice; the
    // tables are made again with it, and their ids go on above every id stored, folded or
    // converted. PostgreSQL's ids come from sequences, which never go back.
    {6, "report ids never handed out twice",
     R"sql(
CREATE TABLE reports_ids (
    id                INTEGER PRIMARY KEY AUTOINCREMENT,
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
    raw_body          BLOB NOT NULL,
    game              TEXT NOT NULL DEFAULT ''
);
INSERT INTO reports_ids SELECT id, received_at, machine_hash, chapter, language, game_version, message, device, windowed,
    os_name, os_edition, os_build, os_bits, os_description, processor, memory_bytes, screen_width, screen_height, locale,
    code_page, code_page_unknown, raw_body, game FROM reports;
DROP TABLE reports;
ALTER TABLE reports_ids RENAME TO reports;
CREATE INDEX reports_by_time ON reports (received_at);
CREATE TABLE rejects_ids (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    received_at INTEGER NOT NULL,
    reason      TEXT NOT NULL,
    detail      TEXT NOT NULL,
    raw_body    BLOB NOT NULL
);
INSERT INTO rejects_ids SELECT id, received_at, reason, detail, raw_body FROM rejects;
DROP TABLE rejects;
ALTER TABLE rejects_ids RENAME TO rejects;
CREATE INDEX rejects_by_time ON rejects (received_at);
DELETE FROM sqlite_sequence WHERE name IN ('reports', 'rejects');
INSERT INTO sqlite_sequence (name, seq)
SELECT 'reports', max(id) FROM (SELECT coalesce(max(id), 0) AS id FROM reports UNION ALL SELECT folded_id FROM fold_state
    UNION ALL SELECT seen_id FROM fold_state UNION ALL SELECT reports_until FROM key_state);
INSERT INTO sqlite_sequence (name, seq)
SELECT 'rejects', max(id) FROM (SELECT coalesce(max(id), 0) AS id FROM rejects UNION ALL SELECT rejects_until FROM key_state);
)sql",
     R"sql(
SELECT 1;
)sql"},
    // The dashboard's team (dashboard/Team.h): people with a role and an Argon2id hash of
    // their password, their sessions and those of shared links (by a SHA-256 of the
    // cookie's id), scripts' tokens (by a SHA-256 of the token), failed sign-ins per name and
    // per address, and the audit log (machine: the keyed id an entry names, which the
    // retention window takes with the rest of that machine).
    {7, "the dashboard's people, sessions, tokens, links and audit log",
     R"sql(
CREATE TABLE dashboard_people (
    id            INTEGER PRIMARY KEY,
    name          TEXT NOT NULL UNIQUE,
    role          TEXT NOT NULL,
    password_hash TEXT NOT NULL,
    made_at       BIGINT NOT NULL,
    changed_at    BIGINT NOT NULL
);
CREATE TABLE dashboard_links (
    id         INTEGER PRIMARY KEY,
    name       TEXT NOT NULL,
    game       TEXT NOT NULL,
    from_day   INTEGER,
    to_day     INTEGER,
    expires_at BIGINT NOT NULL,
    made_by    TEXT NOT NULL,
    made_at    BIGINT NOT NULL,
    revoked_at BIGINT
);
CREATE TABLE dashboard_sessions (
    id_hash   TEXT PRIMARY KEY,
    person_id BIGINT,
    link_id   BIGINT,
    made_at   BIGINT NOT NULL,
    seen_at   BIGINT NOT NULL
);
CREATE INDEX dashboard_sessions_by_person ON dashboard_sessions (person_id);
CREATE TABLE dashboard_tokens (
    id         INTEGER PRIMARY KEY,
    name       TEXT NOT NULL,
    scope      TEXT NOT NULL,
    game       TEXT,
    token_hash TEXT NOT NULL UNIQUE,
    expires_at BIGINT,
    made_by    TEXT NOT NULL,
    made_at    BIGINT NOT NULL,
    revoked_at BIGINT
);
CREATE TABLE dashboard_sign_in_failures (
    counted  TEXT PRIMARY KEY,
    failures INTEGER NOT NULL,
    last_at  BIGINT NOT NULL
);
CREATE TABLE dashboard_audit (
    id      INTEGER PRIMARY KEY,
    at      BIGINT NOT NULL,
    actor   TEXT NOT NULL,
    address TEXT NOT NULL,
    action  TEXT NOT NULL,
    subject TEXT NOT NULL,
    detail  TEXT NOT NULL,
    machine TEXT
);
CREATE INDEX dashboard_audit_by_time ON dashboard_audit (at);
CREATE INDEX dashboard_audit_by_machine ON dashboard_audit (machine, at);
)sql",
     R"sql(
CREATE TABLE dashboard_people (
    id            BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    name          TEXT NOT NULL UNIQUE,
    role          TEXT NOT NULL,
    password_hash TEXT NOT NULL,
    made_at       BIGINT NOT NULL,
    changed_at    BIGINT NOT NULL
);
CREATE TABLE dashboard_links (
    id         BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    name       TEXT NOT NULL,
    game       TEXT NOT NULL,
    from_day   INTEGER,
    to_day     INTEGER,
    expires_at BIGINT NOT NULL,
    made_by    TEXT NOT NULL,
    made_at    BIGINT NOT NULL,
    revoked_at BIGINT
);
CREATE TABLE dashboard_sessions (
    id_hash   TEXT PRIMARY KEY,
    person_id BIGINT,
    link_id   BIGINT,
    made_at   BIGINT NOT NULL,
    seen_at   BIGINT NOT NULL
);
CREATE INDEX dashboard_sessions_by_person ON dashboard_sessions (person_id);
CREATE TABLE dashboard_tokens (
    id         BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    name       TEXT NOT NULL,
    scope      TEXT NOT NULL,
    game       TEXT,
    token_hash TEXT NOT NULL UNIQUE,
    expires_at BIGINT,
    made_by    TEXT NOT NULL,
    made_at    BIGINT NOT NULL,
    revoked_at BIGINT
);
CREATE TABLE dashboard_sign_in_failures (
    counted  TEXT PRIMARY KEY,
    failures INTEGER NOT NULL,
    last_at  BIGINT NOT NULL
);
CREATE TABLE dashboard_audit (
    id      BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    at      BIGINT NOT NULL,
    actor   TEXT NOT NULL,
    address TEXT NOT NULL,
    action  TEXT NOT NULL,
    subject TEXT NOT NULL,
    detail  TEXT NOT NULL,
    machine TEXT
);
CREATE INDEX dashboard_audit_by_time ON dashboard_audit (at);
CREATE INDEX dashboard_audit_by_machine ON dashboard_audit (machine, at);
)sql"},
    // Alerts (alerts/): receivers, rules and weekly digests as set on the page or in the
    // alerts file (from_file), each rule's state as last evaluated and as last told, the
    // messages to send (alert_outbox, kept until sent and a while after), and the minute
    // counts of the last days that the rules read (alert_counts, kept by the alert engine
    // behind the folder up to alert_progress.counted_id). notes: the studio's own marks on
    // the charts.
    {8, "alerts, notes",
     R"sql(
CREATE TABLE alert_receivers (
    name      TEXT PRIMARY KEY,
    config    TEXT NOT NULL,
    from_file INTEGER NOT NULL
);
CREATE TABLE alert_rules (
    name      TEXT PRIMARY KEY,
    config    TEXT NOT NULL,
    from_file INTEGER NOT NULL,
    firing    INTEGER NOT NULL,
    since     INTEGER NOT NULL,
    detail    TEXT NOT NULL,
    said      INTEGER NOT NULL,
    said_at   INTEGER NOT NULL
);
CREATE TABLE alert_digests (
    game      TEXT PRIMARY KEY,
    config    TEXT NOT NULL,
    from_file INTEGER NOT NULL,
    sent_week INTEGER NOT NULL
);
CREATE TABLE alert_outbox (
    id       INTEGER PRIMARY KEY,
    receiver TEXT NOT NULL,
    made_at  INTEGER NOT NULL,
    event    TEXT NOT NULL,
    attempts INTEGER NOT NULL,
    next_at  INTEGER NOT NULL,
    sent_at  INTEGER,
    error    TEXT
);
CREATE INDEX alert_outbox_unsent ON alert_outbox (receiver, id) WHERE sent_at IS NULL;
CREATE TABLE alert_counts (
    game       TEXT NOT NULL,
    minute     INTEGER NOT NULL,
    message_id INTEGER NOT NULL,
    reports    INTEGER NOT NULL,
    PRIMARY KEY (game, minute, message_id)
);
CREATE TABLE alert_progress (
    id         INTEGER PRIMARY KEY CHECK (id = 1),
    counted_id INTEGER NOT NULL
);
INSERT INTO alert_progress (id, counted_id) VALUES (1, -1);
CREATE TABLE notes (
    id      INTEGER PRIMARY KEY,
    game    TEXT NOT NULL,
    day     INTEGER NOT NULL,
    text    TEXT NOT NULL,
    made_at INTEGER NOT NULL
);
CREATE INDEX notes_by_day ON notes (game, day);
)sql",
     R"sql(
CREATE TABLE alert_receivers (
    name      TEXT PRIMARY KEY,
    config    TEXT NOT NULL,
    from_file BOOLEAN NOT NULL
);
CREATE TABLE alert_rules (
    name      TEXT PRIMARY KEY,
    config    TEXT NOT NULL,
    from_file BOOLEAN NOT NULL,
    firing    INTEGER NOT NULL,
    since     BIGINT NOT NULL,
    detail    TEXT NOT NULL,
    said      INTEGER NOT NULL,
    said_at   BIGINT NOT NULL
);
CREATE TABLE alert_digests (
    game      TEXT PRIMARY KEY,
    config    TEXT NOT NULL,
    from_file BOOLEAN NOT NULL,
    sent_week BIGINT NOT NULL
);
CREATE TABLE alert_outbox (
    id       BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    receiver TEXT NOT NULL,
    made_at  BIGINT NOT NULL,
    event    TEXT NOT NULL,
    attempts INTEGER NOT NULL,
    next_at  BIGINT NOT NULL,
    sent_at  BIGINT,
    error    TEXT
);
CREATE INDEX alert_outbox_unsent ON alert_outbox (receiver, id) WHERE sent_at IS NULL;
CREATE TABLE alert_counts (
    game       TEXT NOT NULL,
    minute     BIGINT NOT NULL,
    message_id BIGINT NOT NULL,
    reports    BIGINT NOT NULL,
    PRIMARY KEY (game, minute, message_id)
);
CREATE TABLE alert_progress (
    id         INTEGER PRIMARY KEY CHECK (id = 1),
    counted_id BIGINT NOT NULL
);
INSERT INTO alert_progress (id, counted_id) VALUES (1, -1);
CREATE TABLE notes (
    id      BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    game    TEXT NOT NULL,
    day     INTEGER NOT NULL,
    text    TEXT NOT NULL,
    made_at BIGINT NOT NULL
);
CREATE INDEX notes_by_day ON notes (game, day);
)sql"},
    // PostgreSQL: each storing transaction writes its batch's token here, so that a
    // server whose connection broke during COMMIT learns afterwards whether the batch was
    // stored (storage/ReportStore.h). SQLite learns every outcome in its own process.
    {9, "batch tokens",
     R"sql(
SELECT 1;
)sql",
     R"sql(
CREATE TABLE IF NOT EXISTS ingest_batches (
    token     TEXT PRIMARY KEY,
    stored_at BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS ingest_batches_by_time ON ingest_batches (stored_at);
)sql"},
}};

}  // namespace

std::span<const Migration> Migrations()
{
    return kMigrations;
}

void Migrate(SqlConnection& db)
{
    const bool postgres = db.Dialect() == SqlDialect::Postgres;
    // Servers starting together take their turns: the lock is held to the transaction's end.
    const std::string lock =
        postgres ? std::string("SELECT pg_advisory_xact_lock(") + advisory_lock::kMigrations + ")" : "";
    InTransaction(
        db, SqlTransaction::Write,
        [&] {
            // A step that waits for a lock (a long reader of reports) ends, and is taken again
            // (the server retries every second), rather than hold up every writer behind it.
            // A step that works runs to its end: moving a large table takes longer than the
            // statement timeout, and would otherwise never be done.
            if (postgres) db.Exec("SET LOCAL lock_timeout = '5s'; SET LOCAL statement_timeout = 0");
            db.Exec("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, "
                    "description TEXT NOT NULL, applied_at BIGINT NOT NULL)");
            std::set<std::int64_t> taken;
            for (const SqlRow& row : db.Query("SELECT version FROM schema_migrations")) taken.insert(AsInteger(row[0]));
            const std::int64_t version = taken.empty() ? 0 : *taken.rbegin();
            const int newest = kMigrations.back().version;
            if (version > newest) {
                throw SchemaTooNew(std::string(postgres ? "PostgreSQL " : "SQLite ") + db.Name()
                                   + " has schema version " + std::to_string(version) + "; this server knows up to "
                                   + std::to_string(newest));
            }
            // Each step not taken yet, a lower one after higher ones too (steps made side by
            // side are numbered apart and may arrive in any order).
            for (const Migration& migration : kMigrations) {
                if (taken.contains(migration.version)) continue;
                db.Exec(postgres ? migration.postgres : migration.sqlite);
                db.Query("INSERT INTO schema_migrations (version, description, applied_at) VALUES (?, ?, ?)",
                         {migration.version, migration.description, NowMillis()});
            }
        },
        lock);
}
