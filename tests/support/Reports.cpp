/*
 * Parses the bodies that a ReportServer has recorded and picks out reports by a member's value. It
 * works on copies, so reports that arrive later don't change a result.
 */
#include "Reports.h"

#include <gtest/gtest.h>

std::vector<Members> ParsedReports(const ReportServer& server)
{
    std::vector<Members> parsed;
    for (const ReceivedReport& report : server.Reports()) {
        auto members = ParseFlatObject(report.body);
        // EXPECT_TRUE doesn't end the test: a bad body is left out and the rest are still parsed,
        // so the result can be shorter than the list of reports.
        EXPECT_TRUE(members) << "not a flat JSON object: " << report.body;
        if (members) {
            parsed.push_back(std::move(*members));
        }
    }
    return parsed;
}

std::vector<Members> ReportsWith(const std::vector<Members>& reports, std::string_view key, std::string_view value)
{
    std::vector<Members> found;
    for (const Members& report : reports) {
        if (Member(report, key) == value) {
            found.push_back(report);
        }
    }
    return found;
}

std::vector<std::string> Keys(const Members& report)
{
    std::vector<std::string> keys;
    for (const auto& member : report) {
        keys.push_back(member.first);
    }
    return keys;
}
