#pragma once
// PostgreSQL advisory locks that every server on one database takes alike (keys of
// their own).
namespace advisory_lock {
// Serializes schema steps.
constexpr const char* kMigrations = "7311482391";
// Held shared by every transaction that stores reports; see rollup/Folder.h.
constexpr const char* kIngestFence = "7311482392";
// Held for its session by the server that folds the roll-ups (rollup/Folder.h); whatever
// else writes the roll-ups takes it too.
constexpr const char* kFolder = "7311482393";
// Serializes the making of report partitions: written out in tally_report_partition()
// (storage/Migrations.cpp).
constexpr const char* kPartitions = "7311482394";
// Held for its session by the server that evaluates the alert rules (alerts/AlertEngine.h).
constexpr const char* kAlerts = "7311482395";
}  // namespace advisory_lock
