#pragma once
// The numbers of each dashboard answer, computed in SQL over the roll-ups (docs/rollups.md)
// and given as JSON; docs/dashboard-api.md describes each answer.
#include "Filter.h"
#include "storage/SqlConnection.h"

#include <nlohmann/json.hpp>

#include <string>

// Totals of the range, and every game version seen (for the version choice).
nlohmann::json SummaryAnswer(SqlConnection& db, const DashboardFilter& filter);
// Per day of the range: distinct machines, new and returning ones, reports.
nlohmann::json PlayersAnswer(SqlConnection& db, const DashboardFilter& filter);
// Distinct machines per chapter, in chapter order.
nlohmann::json ChaptersAnswer(SqlConnection& db, const DashboardFilter& filter);
// Sessions that started in the range: count, median length, distribution of lengths.
nlohmann::json SessionsAnswer(SqlConnection& db, const DashboardFilter& filter);
// The machines of the range, each once with its latest facts, as shares per facet.
nlohmann::json HardwareAnswer(SqlConnection& db, const DashboardFilter& filter);

// How far the roll-ups are: the report ids folded in, the highest stored, whether they
// are caught up.
nlohmann::json StatusAnswer(SqlConnection& db);

// Texts with numbers in them in the order people expect: 2 before 10, 1.9 before 1.10.
bool NaturalLess(const std::string& a, const std::string& b);
