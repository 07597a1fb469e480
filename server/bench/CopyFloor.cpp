// PostgreSQL's own floor under the server's durable ingest: the very rows the server stores
// for a report body (parsed and keyed once, here), COPYed into its reports table in batches
// of the size the server made, from as many connections as it writes on, each batch a
// transaction committed as durably as the server's. No HTTP, no parsing, no group commit:
// what is left is PostgreSQL's, on the same disk and in the same run.
//   tallycopyfloor URL CONNECTIONS BATCH SECONDS BODY-FILE KEY-FILE
// Prints one JSON line: {"rows": N, "commits": C, "seconds": S, "per_second": R}.
#include "Clock.h"
#include "ingest/Report.h"
#include "ingest/ReportBody.h"
#include "privacy/KeyedBody.h"
#include "privacy/MachineKey.h"
#include "storage/ReportColumns.h"
#include "storage/SqlConnection.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 7) {
        std::fprintf(stderr, "usage: tallycopyfloor URL CONNECTIONS BATCH SECONDS BODY-FILE KEY-FILE\n");
        return 2;
    }
    const std::string url = argv[1];
    const int connections = std::stoi(argv[2]);
    const std::size_t batch = std::stoul(argv[3]);
    const auto seconds = std::chrono::duration<double>(std::stod(argv[4]));
    std::ifstream file(argv[5], std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const MachineKey key(argv[6]);

    const ParsedBody parsed = ParseReportBody(body);
    if (parsed.error) {
        std::fprintf(stderr, "tallycopyfloor: the body is refused: %s\n", parsed.error->detail.c_str());
        return 1;
    }
    Report report = MakeReport(parsed.fields, body, NowMillis());
    KeyReport(report, key);
    std::vector<std::string_view> columns;
    for (const ReportColumn& column : ReportColumns()) columns.push_back(column.name);
    columns.push_back("raw_body");
    std::vector<SqlParam> rows;
    for (std::size_t i = 0; i < batch; ++i) {
        for (const ReportColumn& column : ReportColumns()) rows.push_back(column.value(report));
        rows.emplace_back(SqlBytes{report.rawBody});
    }

    std::atomic<long long> stored{0};
    std::atomic<long long> commits{0};
    std::atomic<bool> failed{false};
    const auto started = std::chrono::steady_clock::now();
    const auto until = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(seconds);
    {
        std::vector<std::jthread> writers;
        for (int c = 0; c < connections; ++c) {
            writers.emplace_back([&] {
                try {
                    SqlOptions options;
                    options.location = url;
                    options.purpose = "tallycopyfloor";
                    const auto db = OpenSqlConnection(options);
                    while (std::chrono::steady_clock::now() < until) {
                        InTransaction(*db, SqlTransaction::Write, [&] { db->InsertRows("reports", columns, rows); });
                        stored += static_cast<long long>(batch);
                        ++commits;
                    }
                } catch (const std::exception& error) {
                    std::fprintf(stderr, "tallycopyfloor: %s\n", error.what());
                    failed = true;
                }
            });
        }
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("{\"rows\": %lld, \"commits\": %lld, \"seconds\": %.3f, \"per_second\": %.1f}\n", stored.load(),
                commits.load(), took, static_cast<double>(stored) / took);
    return failed ? 1 : 0;
}
