#pragma once
// What the database keeps about the machine key: a check value (never the key), and how
// far the reports stored before keyed ids (schema step 4) have been converted.
#include "MachineKey.h"
#include "storage/SqlConnection.h"

#include <cstdint>

// Stores the key's check value when the database has none yet; throws WrongMachineKey
// when it holds another key's.
void CheckMachineKey(SqlConnection& db, const MachineKey& key);

// Converts the next chunk of reports and rejects stored with plain hashes, each chunk in
// a transaction of its own; false once nothing is left. The caller holds the folder's
// lock (or is alone on the database).
bool ConvertChunk(SqlConnection& db, const MachineKey& key, std::int64_t chunk);

// The highest report id that the folder may fold: every report up to it holds keyed ids.
// Nothing when all do.
std::optional<std::int64_t> ConvertedUpTo(SqlConnection& db);
