#pragma once
// The typed columns of the reports table, in table order (id and raw_body aside; game,
// added later, is last): what kind each is, and how each is taken from a Report. Stores
// and exports read this one list.
#include "SqlConnection.h"
#include "ingest/Report.h"

#include <span>
#include <string_view>

enum class ColumnKind {
    Text,
    Number,
    Flag,  // 0/1 in SQLite, a boolean in PostgreSQL
    Time,  // milliseconds since 1970 (UTC)
};

struct ReportColumn {
    std::string_view name;
    ColumnKind kind;
    // Borrows from the report.
    SqlParam (*value)(const Report&);
};

std::span<const ReportColumn> ReportColumns();
