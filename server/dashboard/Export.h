#pragma once
// The stored reports of a range, as CSV or as NDJSON (one JSON object per line): their
// typed columns (the raw body stays in the database), oldest first.
#include "Filter.h"
#include "storage/SqlConnection.h"

#include <cstdio>
#include <string>
#include <string_view>

enum class ExportFormat { Csv, Ndjson };

// Writes every report of the range to out; returns how many. Throws DatabaseError, and
// std::runtime_error when out fails.
std::int64_t WriteExport(SqlConnection& db, const DashboardFilter& filter, ExportFormat format, std::FILE* out);

// Writes every report of one machine (its keyed id, in every game) to out as NDJSON;
// returns how many. Throws as WriteExport.
std::int64_t WriteMachineExport(SqlConnection& db, const std::string& machineHash, std::FILE* out);

// One CSV field: quoted when it holds a comma, quote, CR or LF (quotes doubled); a text
// that a spreadsheet would take for a formula (= + - @, tab, CR first) gets a ' before it.
std::string CsvField(std::string_view text);

// Milliseconds since 1970 as 2024-05-01T12:00:00.123Z.
std::string IsoTime(std::int64_t ms);
