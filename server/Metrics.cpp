#include "Metrics.h"

#include <cstdio>

namespace {

std::string Number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

}  // namespace

void Metrics::ReportRejected(std::string_view reason)
{
    for (std::size_t i = 0; i < kRejectReasons.size(); ++i) {
        if (kRejectReasons[i] == reason) ++rejected_[i];
    }
}

void Metrics::CommitDone(std::size_t rows, std::chrono::steady_clock::duration took)
{
    ++commits_;
    committedReports_ += rows;
    commitMicros_ += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
}

void Metrics::ObserveReportRequest(std::chrono::steady_clock::duration took)
{
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    const double seconds = static_cast<double>(micros) / 1e6;
    std::size_t bucket = 0;
    while (bucket < kBuckets.size() && seconds > kBuckets[bucket]) ++bucket;
    ++buckets_[bucket];
    requestMicros_ += static_cast<std::uint64_t>(micros);
}

std::string Metrics::Text() const
{
    std::string text;
    text += "# HELP tallyserver_reports_stored_total Reports stored and answered 200.\n"
            "# TYPE tallyserver_reports_stored_total counter\n"
            "tallyserver_reports_stored_total "
        + std::to_string(stored_) + "\n";
    text += "# HELP tallyserver_reports_rejected_total Reports not stored, by reason.\n"
            "# TYPE tallyserver_reports_rejected_total counter\n";
    for (std::size_t i = 0; i < kRejectReasons.size(); ++i) {
        text += "tallyserver_reports_rejected_total{reason=\"" + std::string(kRejectReasons[i]) + "\"} "
            + std::to_string(rejected_[i]) + "\n";
    }
    text += "# HELP tallyserver_commits_total Database transactions that stored reports or rejects.\n"
            "# TYPE tallyserver_commits_total counter\n"
            "tallyserver_commits_total "
        + std::to_string(commits_) + "\n";
    text += "# HELP tallyserver_committed_rows_total Reports and rejects stored by those transactions.\n"
            "# TYPE tallyserver_committed_rows_total counter\n"
            "tallyserver_committed_rows_total "
        + std::to_string(committedReports_) + "\n";
    text += "# HELP tallyserver_commit_seconds_total Time spent storing batches, the sync included.\n"
            "# TYPE tallyserver_commit_seconds_total counter\n"
            "tallyserver_commit_seconds_total "
        + Number(static_cast<double>(commitMicros_) / 1e6) + "\n";
    text += "# HELP tallyserver_connections_timed_out_total Connections cut off for sending too slowly.\n"
            "# TYPE tallyserver_connections_timed_out_total counter\n"
            "tallyserver_connections_timed_out_total "
        + std::to_string(timedOut_) + "\n";
    text += "# HELP tallyserver_open_connections Connections open now.\n"
            "# TYPE tallyserver_open_connections gauge\n"
            "tallyserver_open_connections "
        + std::to_string(open_) + "\n";
    text += "# HELP tallyserver_reports_pending Reports and rejects waiting for the database now.\n"
            "# TYPE tallyserver_reports_pending gauge\n"
            "tallyserver_reports_pending "
        + std::to_string(pending_) + "\n";
    text += "# HELP tallyserver_database_up Whether the last use of the database succeeded.\n"
            "# TYPE tallyserver_database_up gauge\n"
            "tallyserver_database_up "
        + std::string(databaseUp_ ? "1" : "0") + "\n";
    text += "# HELP tallyserver_report_request_duration_seconds Report requests, first byte to end of answer.\n"
            "# TYPE tallyserver_report_request_duration_seconds histogram\n";
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kBuckets.size(); ++i) {
        cumulative += buckets_[i];
        text += "tallyserver_report_request_duration_seconds_bucket{le=\"" + Number(kBuckets[i]) + "\"} "
            + std::to_string(cumulative) + "\n";
    }
    const std::uint64_t count = cumulative + buckets_[kBuckets.size()];
    text += "tallyserver_report_request_duration_seconds_bucket{le=\"+Inf\"} " + std::to_string(count) + "\n";
    text +=
        "tallyserver_report_request_duration_seconds_sum " + Number(static_cast<double>(requestMicros_) / 1e6) + "\n";
    text += "tallyserver_report_request_duration_seconds_count " + std::to_string(count) + "\n";
    return text;
}
