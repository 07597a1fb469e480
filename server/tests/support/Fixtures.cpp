/*
 * Builds report bodies, writes finished rows straight into a test database and polls a running
 * server until it is ready. StoreDirectly turns StoredReport values into one SQL script that suits
 * either database; AwaitRollups then lets a test wait until the server has worked those rows in.
 * Both waits go through Request, which throws when it cannot connect, so the server must already
 * be listening.
 */
#include "Fixtures.h"

#include <chrono>
#include <cstdlib>
#include <thread>

bool SanitizedBuild()
{
#ifdef TALLY_SANITIZED
    return true;
#else
    return false;
#endif
}

std::string GermanBody(const std::string& message)
{
    return "{ \"capitulo\": \"3\", \"dispositivo\": \"windows\", \"hash\": \"3c8e6cd3c9ad5e6f1d0c6a5c3f6b6b47\", "
           "\"idioma\": \"es\", \"idioma_os\": \"German_Germany.1252\", \"memoria\": \"8.589.934.592\", "
           "\"message\": \""
        + message
        + "\", \"procesador\": \"Intel(R) Core(TM) i5-2400 CPU @ 3.10GHz\", \"resolucion\": \"1.920x1.080\", "
          "\"sistema\": \"Microsoft Windows 7 Ultimate Edition (build 7.601), 64-bit\", \"version\": \"1.0\", "
          "\"windowed\": \"1\" }";
}

int HealthOnceBack(unsigned short port)
{
    int health = 0;
    // Each try sleeps first, so 300 tries of 100 ms make the 30 seconds, plus the time the
    // requests take.
    for (int tries = 0; tries < 300 && health != 200; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        health = Request(port, "GET", "/healthz").status;
    }
    return health;
}

long long MetricValue(const std::string& metrics, const std::string& series)
{
    const std::string start = series + " ";
    for (std::size_t at = 0; (at = metrics.find(start, at)) != std::string::npos; at += start.size()) {
        // A match counts only at the start of a line. With series "a", the text "ba 3\na 5"
        // matches first inside "ba", is passed over, and gives 5 from the second line.
        if (at == 0 || metrics[at - 1] == '\n') return std::atoll(metrics.c_str() + at + start.size());
    }
    return -1;
}

namespace {

// Doubles each single quote, so O'Neil becomes 'O''Neil'.
std::string Quoted(const std::string& text)
{
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

}  // namespace

StoredReport Stored(std::int64_t receivedAtMs, const std::string& machineHash, const std::string& chapter,
                    const std::string& message)
{
    StoredReport report;
    report.receivedAtMs = receivedAtMs;
    report.machineHash = machineHash;
    report.chapter = chapter;
    report.message = message;
    return report;
}

void StoreDirectly(const TestDatabase& database, const std::vector<StoredReport>& reports)
{
    const std::string body = database.Kind() == DatabaseKind::Sqlite ? "X'7B7D'" : "'\\x7b7d'::bytea";
    std::string sql;
    for (const StoredReport& r : reports) {
        // On PostgreSQL the day's partition, which the server makes only for days about now.
        if (database.Kind() == DatabaseKind::Postgres) {
            // Whole days since the epoch: 172800000 ms gives day 2. The partition must exist
            // before the INSERT that follows.
            sql += "SELECT tally_report_partition(" + std::to_string(r.receivedAtMs / kDayMsInTests) + ");\n";
        }
        sql += "INSERT INTO reports (received_at, machine_hash, chapter, language, game_version, message, device, "
               "windowed, os_name, os_bits, processor, memory_bytes, screen_width, screen_height, locale, code_page, "
               "code_page_unknown, raw_body, game) VALUES ("
            + std::to_string(r.receivedAtMs) + ", " + Quoted(r.machineHash) + ", "
            + (r.chapter.empty() ? "NULL" : Quoted(r.chapter)) + ", " + Quoted(r.language) + ", "
            + Quoted(r.gameVersion) + ", " + Quoted(r.message) + ", 'windows', "
            + (r.windowed ? (*r.windowed ? "TRUE" : "FALSE") : "NULL") + ", " + Quoted(r.osName) + ", "
            + std::to_string(r.osBits) + ", " + Quoted(r.processor) + ", " + std::to_string(r.memoryBytes) + ", "
            + std::to_string(r.screenWidth) + ", " + std::to_string(r.screenHeight) + ", " + Quoted(r.locale)
            + ", 1252, FALSE, " + body + ", " + Quoted(r.game) + ");\n";
    }
    // One transaction for the whole script: if a statement fails, Execute throws and no report of
    // the list is kept.
    database.Execute("BEGIN;\n" + sql + "COMMIT;");
}

void AwaitRollups(unsigned short dashboardPort, const std::string& headers)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
        last = Request(dashboardPort, "GET", "/api/status", "", headers).body;
        if (last.find("\"caught_up\":true") != std::string::npos) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Records the failure without throwing, so the calling test runs on.
    ADD_FAILURE() << "the roll-ups did not catch up within a minute: " << last;
}
