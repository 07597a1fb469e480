#pragma once
// Shared shapes of the server tests: each runs on SQLite and on PostgreSQL.
#include "TestDatabase.h"
#include "TestHttp.h"
#include "TestServer.h"

#include <gtest/gtest.h>

#include <string>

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

// A plug-in body as a German Windows writes it in a later report (digits grouped).
std::string GermanBody(const std::string& message);

// The value of a counter line of /metrics ("name{labels} value"), or -1.
long long MetricValue(const std::string& metrics, const std::string& series);
