/*
 * Maps each typed column of a stored report to a small function that reads its value from a
 * Report, and hands the whole table out as a read-only span. ReportStore walks the list once for
 * the column names and again for every report's values, adding the raw body last both times, so
 * one shared order keeps names and values paired.
 */
#include "ReportColumns.h"

#include <array>

namespace {

using enum ColumnKind;

// The lambdas capture nothing, which lets them convert to the plain function pointers in
// ReportColumn. The size must follow the entries: one too many fails to compile, while one too few
// leaves a last column with an empty name and a null function.
constexpr std::array<ReportColumn, 21> kColumns = {{
    {"received_at", Time, [](const Report& r) { return SqlParam(r.receivedAtMs); }},
    {"machine_hash", Text, [](const Report& r) { return SqlParam(r.machineHash); }},
    {"chapter", Text, [](const Report& r) { return SqlParam(r.chapter); }},
    {"language", Text, [](const Report& r) { return SqlParam(r.language); }},
    {"game_version", Text, [](const Report& r) { return SqlParam(r.gameVersion); }},
    {"message", Text, [](const Report& r) { return SqlParam(r.message); }},
    {"device", Text, [](const Report& r) { return SqlParam(r.device); }},
    {"windowed", Flag, [](const Report& r) { return SqlParam(r.windowed); }},
    {"os_name", Text, [](const Report& r) { return SqlParam(r.os.name); }},
    {"os_edition", Text, [](const Report& r) { return SqlParam(r.os.edition); }},
    {"os_build", Number, [](const Report& r) { return SqlParam(r.os.build); }},
    {"os_bits", Number, [](const Report& r) { return SqlParam(r.os.bits); }},
    {"os_description", Text, [](const Report& r) { return SqlParam(r.osDescription); }},
    {"processor", Text, [](const Report& r) { return SqlParam(r.processor); }},
    {"memory_bytes", Number, [](const Report& r) { return SqlParam(r.memoryBytes); }},
    {"screen_width", Number, [](const Report& r) { return SqlParam(r.screenWidth); }},
    {"screen_height", Number, [](const Report& r) { return SqlParam(r.screenHeight); }},
    {"locale", Text, [](const Report& r) { return SqlParam(r.locale); }},
    {"code_page", Number, [](const Report& r) { return SqlParam(r.codePage); }},
    {"code_page_unknown", Flag, [](const Report& r) { return SqlParam(r.codePageUnknown); }},
    {"game", Text, [](const Report& r) { return SqlParam(r.game); }},
}};

}  // namespace

std::span<const ReportColumn> ReportColumns()
{
    // The span points at static storage, so callers may keep it, and views of the names, for the
    // life of the program.
    return kColumns;
}
