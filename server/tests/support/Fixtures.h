#pragma once
// Shared shapes of the server tests: each runs on SQLite and on PostgreSQL.
#include "TestDatabase.h"
#include "TestHttp.h"
#include "TestServer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class OnEachDatabase : public testing::TestWithParam<DatabaseKind> {
protected:
    TestDatabase database{GetParam()};

    std::string Count(const std::string& table) const
    {
        return database.Value("SELECT count(*) FROM " + table).value();
    }
};

#define ON_EACH_DATABASE(Suite)                                                                                        \
    INSTANTIATE_TEST_SUITE_P(, Suite, testing::Values(DatabaseKind::Sqlite, DatabaseKind::Postgres),                   \
                             [](const testing::TestParamInfo<DatabaseKind>& info) { return KindName(info.param); })

// Whether this is a sanitizer tree's build: tests of what the database does, which run
// the same code a sanitizer has looked at elsewhere, run in the plain build only (they
// cost make test minutes in each sanitizer tree for nothing).
bool SanitizedBuild();
#define PLAIN_BUILD_ONLY()                                                                                             \
    if (SanitizedBuild()) GTEST_SKIP() << "the plain build runs this"

// A plug-in body as a German Windows writes it in a later report (digits grouped).
std::string GermanBody(const std::string& message);

// A report as stored, put straight into the reports table (for reports of days gone by,
// which no request can make: the server stamps each with its own clock).
struct StoredReport {
    std::int64_t receivedAtMs = 0;
    std::string machineHash;
    std::string chapter = "1";  // empty: none (NULL)
    std::string gameVersion = "1.0";
    std::string osName = "Windows 10";
    int osBits = 64;
    std::string processor = "Intel(R) Core(TM) i5-2400 CPU @ 3.10GHz";
    std::int64_t memoryBytes = 8589934592;
    int screenWidth = 1920;
    int screenHeight = 1080;
    std::optional<bool> windowed = false;
    std::string locale = "German_Germany.1252";
    std::string language = "es";
    std::string message;
    std::string game;  // '': the plain report route
};
StoredReport Stored(std::int64_t receivedAtMs, const std::string& machineHash, const std::string& chapter = "1",
                    const std::string& message = "");
void StoreDirectly(const TestDatabase& database, const std::vector<StoredReport>& reports);

constexpr std::int64_t kMinuteMs = 60 * 1000;
constexpr std::int64_t kHourMs = 60 * kMinuteMs;
constexpr std::int64_t kDayMsInTests = 24 * kHourMs;

// Waits until the server whose dashboard listens on port has folded every report stored
// so far into its roll-ups (its /api/status says so); fails the test after a minute.
// headers: the token's, when the dashboard needs one ("Authorization: ...\r\n").
void AwaitRollups(unsigned short dashboardPort, const std::string& headers = "");

// The status of GET /healthz once it is 200, or the last one after 30 seconds of asking.
int HealthOnceBack(unsigned short port);

// The value of a counter line of /metrics ("name{labels} value"), or -1.
long long MetricValue(const std::string& metrics, const std::string& series);
