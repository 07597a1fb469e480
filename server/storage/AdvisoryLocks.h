#pragma once
// PostgreSQL advisory locks that every server on one database takes alike (keys of
// their own).
namespace advisory_lock {
// Serializes schema steps.
constexpr const char* kMigrations = "7311482391";
// Held shared by every transaction that stores reports; see dashboard/Rollup.h.
constexpr const char* kIngestFence = "7311482392";
// Serializes the dashboard's folds.
constexpr const char* kRollup = "7311482393";
}  // namespace advisory_lock
