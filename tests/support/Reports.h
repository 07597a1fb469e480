#pragma once
// Reading the reports a ReportServer received.
#include "FlatJson.h"
#include "ReportServer.h"

#include <string>
#include <string_view>
#include <vector>

// The members of every report body; a body that is no flat JSON object fails the test.
std::vector<Members> ParsedReports(const ReportServer& server);

// The reports whose member key has the given value.
std::vector<Members> ReportsWith(const std::vector<Members>& reports, std::string_view key, std::string_view value);

// The keys of a report in their order.
std::vector<std::string> Keys(const Members& report);
