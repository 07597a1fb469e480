/*
 * Collects the server's counters and writes them out in the Prometheus text format. The recording
 * methods add to or replace members as events happen, and Text reads those members without
 * resetting them, so totals keep growing between reads. Durations are held as whole microseconds
 * and become seconds only on output. Request times go into separate buckets that Text adds up into
 * a cumulative histogram.
 */
#include "Metrics.h"

#include "Clock.h"

#include <cstdio>

namespace {

std::string Number(double value)
{
    char text[32];
    // Ten significant digits without trailing zeros: 1500000 microseconds, divided by 1e6, prints
    // as "1.5".
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

// A metric of one sample: its help and type lines, then its value.
void OneSample(std::string& text, std::string_view name, std::string_view help, std::string_view type,
               const std::string& value)
{
    // Writes a sample without labels; metrics with labels are put together by hand in Text.
    text.append("# HELP ").append(name).append(" ").append(help).append("\n");
    text.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    text.append(name).append(" ").append(value).append("\n");
}

}  // namespace

void Metrics::AlertRound(std::chrono::steady_clock::duration took)
{
    // Replaced rather than summed, because the gauge shows the last round alone, while the count
    // below keeps growing.
    alertRoundMicros_ = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
    ++alertRounds_;
}

// The reason must equal an entry of kRejectReasons; any other text is counted nowhere. A new
// reason therefore has to be added to that list as well.
void Metrics::ReportRejected(std::string_view reason)
{
    for (std::size_t i = 0; i < kRejectReasons.size(); ++i) {
        if (kRejectReasons[i] == reason) ++rejected_[i];
    }
}

void Metrics::CommitDone(std::size_t rows, std::chrono::steady_clock::duration took)
{
    ++commits_;
    // rows counts reports and rejects together, as the help text of this metric says.
    committedReports_ += rows;
    commitMicros_ += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
}

void Metrics::ObserveReportRequest(std::chrono::steady_clock::duration took)
{
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    const double seconds = static_cast<double>(micros) / 1e6;
    // Finds the first bound that is not below the time; a time equal to a bound belongs to that
    // bucket, as "le" demands. With bounds of 0.1 and 0.5, for example, 0.3 s lands in bucket 1
    // and 2 s in bucket 2, so buckets_ needs one slot more than there are bounds.
    std::size_t bucket = 0;
    while (bucket < kBuckets.size() && seconds > kBuckets[bucket]) ++bucket;
    ++buckets_[bucket];
    requestMicros_ += static_cast<std::uint64_t>(micros);
}

std::string Metrics::Text() const
{
    std::string text;
    OneSample(text, "tallyserver_reports_stored_total", "Reports stored and answered 200.", "counter",
              std::to_string(stored_));
    text += "# HELP tallyserver_reports_rejected_total Reports not stored, by reason.\n"
            "# TYPE tallyserver_reports_rejected_total counter\n";
    // Every reason gets a line even at zero, so its series exists before the first rejection. The
    // index ties rejected_ to kRejectReasons; both must keep the same order.
    for (std::size_t i = 0; i < kRejectReasons.size(); ++i) {
        text += "tallyserver_reports_rejected_total{reason=\"" + std::string(kRejectReasons[i]) + "\"} "
            + std::to_string(rejected_[i]) + "\n";
    }
    OneSample(text, "tallyserver_commits_total", "Database transactions that stored reports or rejects.", "counter",
              std::to_string(commits_));
    OneSample(text, "tallyserver_committed_rows_total", "Reports and rejects stored by those transactions.", "counter",
              std::to_string(committedReports_));
    OneSample(text, "tallyserver_commit_seconds_total", "Time spent storing batches, the sync included.", "counter",
              Number(static_cast<double>(commitMicros_) / 1e6));
    OneSample(text, "tallyserver_connections_timed_out_total", "Connections cut off for sending too slowly.", "counter",
              std::to_string(timedOut_));
    OneSample(text, "tallyserver_requests_failed_total",
              "Requests whose answer failed on an error of the server's own (answered 500), on either listener.",
              "counter", std::to_string(failed_));
    OneSample(text, "tallyserver_open_connections", "Connections open now.", "gauge", std::to_string(open_));
    OneSample(text, "tallyserver_reports_pending", "Reports and rejects waiting for the database now.", "gauge",
              std::to_string(pending_));
    // Samples must be numbers, so the flag is written as 1 or 0.
    OneSample(text, "tallyserver_database_up", "Whether the last use of the database succeeded.", "gauge",
              std::string(databaseUp_ ? "1" : "0"));
    OneSample(text, "tallyserver_alert_rounds_total", "Rounds of the alert rules this server made.", "counter",
              std::to_string(alertRounds_));
    OneSample(text, "tallyserver_alert_round_seconds", "How long the last round of the alert rules took.", "gauge",
              Number(static_cast<double>(alertRoundMicros_) / 1e6));
    text += "# HELP tallyserver_report_request_duration_seconds Report requests, first byte to end of answer.\n"
            "# TYPE tallyserver_report_request_duration_seconds histogram\n";
    // The format wants each bucket to include all smaller ones, while buckets_ holds separate
    // counts: 3, 2 and 1 over the last bound come out as 3, 5 and +Inf 6.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kBuckets.size(); ++i) {
        cumulative += buckets_[i];
        text += "tallyserver_report_request_duration_seconds_bucket{le=\"" + Number(kBuckets[i]) + "\"} "
            + std::to_string(cumulative) + "\n";
    }
    // The total comes from the same bucket reads rather than a counter of its own, so the +Inf
    // bucket and _count always agree within one text.
    const std::uint64_t count = cumulative + buckets_[kBuckets.size()];
    text += "tallyserver_report_request_duration_seconds_bucket{le=\"+Inf\"} " + std::to_string(count) + "\n";
    text +=
        "tallyserver_report_request_duration_seconds_sum " + Number(static_cast<double>(requestMicros_) / 1e6) + "\n";
    text += "tallyserver_report_request_duration_seconds_count " + std::to_string(count) + "\n";
    // Without backups these two metrics are left out altogether, so an age of +Inf is not reported
    // where no copy is expected.
    if (backups_) {
        // +Inf before the first good copy, so that an alert on the age fires then too.
        const std::int64_t last = lastBackupMs_;
        // A stored time of 0 stands for no good copy yet. Otherwise the difference in milliseconds
        // becomes seconds: 90500 gives 90.5.
        OneSample(text, "tallyserver_backup_age_seconds", "Seconds since the newest good backup was taken.", "gauge",
                  last == 0 ? std::string("+Inf") : Number(static_cast<double>(NowMillis() - last) / 1000));
        OneSample(text, "tallyserver_backups_failed_total", "Backups that failed (logged with the reason).", "counter",
                  std::to_string(backupsFailed_));
    }
    return text;
}
