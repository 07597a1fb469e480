#pragma once
// The machine's hash replaced by its keyed id where a report is kept: in the typed column
// and in the raw body, where only the bytes of the hash's value change.
#include "MachineKey.h"
#include "ingest/Report.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Where the value of the member "hash" stands in a good body: [first, second), between
// its quotes. Nothing when the body has none or is not a good body.
std::optional<std::pair<std::size_t, std::size_t>> HashValueSpan(std::string_view body);

// The body with the value of "hash" replaced by keyedId, every other byte as it was.
std::string WithKeyedHash(std::string_view body, std::string_view keyedId);

// A refused body cannot be trusted to say where its hash is: every run of exactly 32 hex
// digits (the form of the plug-in's hash) becomes its keyed id.
std::string WithKeyedHexRuns(std::string_view body, const MachineKey& key);

// The report's hash, in its column and its body, replaced by the keyed id.
void KeyReport(Report& report, const MachineKey& key);
