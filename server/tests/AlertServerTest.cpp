// The alerts of the real server, on its own clock moved by the test (libfaketime, the
// whole process): a rule fires into a loopback webhook receiver, signed; a restart repeats
// nothing; it resolves; a receiver that was away gets the message later; mail goes over
// STARTTLS with a login to a loopback SMTP server.
#include "Fixtures.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

using nlohmann::json;

namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kFakeTime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

std::string Receivers()
{
    return std::string(TALLY_ROOT_DIR) + "/server/tests/support/alert_receivers.py";
}

std::int64_t RealNow()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The clock of the processes started with its environment: the real one moved ahead by
// what the test sets.
class FakeClock {
public:
    FakeClock() { Ahead(std::chrono::seconds(0)); }
    void Ahead(std::chrono::seconds offset)
    {
        WriteFile(file_ + ".part", "+" + std::to_string(offset.count()));
        std::rename((file_ + ".part").c_str(), file_.c_str());
    }
    std::vector<std::string> Environment() const
    {
        return {std::string("LD_PRELOAD=") + kFakeTime, "FAKETIME_TIMESTAMP_FILE=" + file_, "FAKETIME_CACHE_DURATION=1",
                "FAKETIME_DONT_FAKE_MONOTONIC=1"};
    }
    // For a receiver that checks a message's time stamp against its own clock: read afresh
    // each time, or a message sent just after the clock moved meets the time it had before.
    std::vector<std::string> ExactEnvironment() const
    {
        std::vector<std::string> environment = Environment();
        environment.push_back("FAKETIME_NO_CACHE=1");
        return environment;
    }

private:
    TempDir dir_;
    std::string file_ = dir_ / "faketime";
};

std::vector<json> Journal(const std::string& file)
{
    std::vector<json> entries;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) entries.push_back(json::parse(line));
    }
    return entries;
}

// A loopback receiver (alert_receivers.py), its journal kept across its restarts.
class LoopbackReceiver {
public:
    LoopbackReceiver(std::vector<std::string> args, std::vector<std::string> environment)
        : args_(std::move(args)), environment_(std::move(environment))
    {
        Start();
    }
    void Start()
    {
        std::remove(portFile_.c_str());
        std::vector<std::string> argv = {kPython, Receivers(), args_.at(0), portFile_, journal_};
        if (args_.at(0) == "webhook") argv.push_back(std::to_string(port_));
        if (args_.at(0) == "smtp") argv.push_back(Path("cert.pem"));
        argv.insert(argv.end(), args_.begin() + 1, args_.end());
        process_ = std::make_unique<ChildProcess>(argv, environment_, dir_ / "receiver.log");
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (ReadFile(portFile_).empty()) {
            if (std::chrono::steady_clock::now() > until || !process_->Running()) {
                throw std::runtime_error("the receiver did not start: " + ReadFile(dir_ / "receiver.log"));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        port_ = static_cast<unsigned short>(std::stoi(ReadFile(portFile_)));
    }
    void Stop() { process_.reset(); }
    unsigned short Port() const { return port_; }
    std::string Path(const std::string& name) const { return dir_ / name; }
    std::vector<json> Messages() const { return Journal(journal_); }
    // Waits for the journal to hold `count` messages (two minutes at most).
    std::vector<json> AwaitMessages(std::size_t count) const
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        std::vector<json> messages;
        while (std::chrono::steady_clock::now() < until) {
            messages = Messages();
            if (messages.size() >= count) return messages;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "waited for " << count << " messages, have " << messages.size();
        return messages;
    }

private:
    TempDir dir_;
    std::vector<std::string> args_;
    std::vector<std::string> environment_;
    std::string portFile_ = dir_ / "port";
    std::string journal_ = dir_ / "journal.jsonl";
    unsigned short port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

json Body(const json& message)
{
    return json::parse(message["body"].get<std::string>());
}

// Waits until the outbox holds `count` unsent messages (that match `also`).
void AwaitUnsent(const TestDatabase& database, const std::string& count, const std::string& also = "")
{
    const std::string sql = "SELECT count(*) FROM alert_outbox WHERE sent_at IS NULL " + also;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (database.Value(sql) != count && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(database.Value(sql), count) << sql;
}

class Alerts : public OnEachDatabase {
protected:
    FakeClock clock;
    TempDir dir;
    std::string secrets = dir / "secrets";

    Alerts() { std::filesystem::create_directory(secrets); }

    // The server with this alerts file.
    std::unique_ptr<TestServer> Start(const json& file)
    {
        WriteFile(dir / "alerts.json", file.dump());
        return std::make_unique<TestServer>(
            database.Location(), std::vector<std::string>{"--alerts", dir / "alerts.json", "--alert-secrets", secrets},
            clock.Environment());
    }
};

json Webhook(unsigned short port)
{
    return {{"name", "hook"},
            {"kind", "webhook"},
            {"url", "http://127.0.0.1:" + std::to_string(port) + "/hook"},
            {"key_secret", "hook-key"}};
}

// Always firing: when its message arrives, every round before it has been told.
const json kSentinel = {{"name", "zz-sentinel"},
                        {"kind", "server"},
                        {"check", "disk_free"},
                        {"below_mb", 1000000000},
                        {"receivers", {"hook"}}};

TEST_P(Alerts, SilenceFiresOnceResolvesAndReachesAReceiverThatWasAway)
{
    WriteFile(secrets + "/hook-key", "a webhook key\n");
    LoopbackReceiver receiver({"webhook", "a webhook key"}, clock.ExactEnvironment());
    // Reports every two minutes around this hour a week ago, and one a minute ago.
    const std::int64_t now = RealNow();
    std::vector<StoredReport> reports;
    for (std::int64_t at = now - 7 * kDayMsInTests - 2 * kHourMs; at < now - 7 * kDayMsInTests + 2 * kHourMs;
         at += 2 * kMinuteMs) {
        reports.push_back(Stored(at, "m1"));
    }
    reports.push_back(Stored(now - kMinuteMs, "m2"));
    const json silence = {{"name", "silence"}, {"kind", "silence"},     {"minutes", 10},
                          {"at_least", 10},    {"receivers", {"hook"}}, {"period_minutes", 1}};
    auto server = Start({{"receivers", {Webhook(receiver.Port())}}, {"rules", {silence}}});
    StoreDirectly(database, reports);
    AwaitRollups(server->DashboardPort());

    clock.Ahead(std::chrono::minutes(15));
    auto messages = receiver.AwaitMessages(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0]["signed"]) << messages[0];
    EXPECT_EQ(Body(messages[0])["rule"], "silence");
    EXPECT_EQ(Body(messages[0])["state"], "firing");
    EXPECT_NE(Body(messages[0])["text"].get<std::string>().find("no reports for 10 minutes"), std::string::npos);

    // A restart: the firing rule says nothing again (the sentinel's message comes after
    // the rounds that would have). First the server's note that the message went: one the
    // server is stopped before it hears the answer to is sent again, with its delivery
    // number (the receiver's to drop).
    AwaitUnsent(database, "0");
    server.reset();
    server = Start({{"receivers", {Webhook(receiver.Port())}}, {"rules", {silence, kSentinel}}});
    messages = receiver.AwaitMessages(2);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(Body(messages[1])["rule"], "zz-sentinel");

    // A report comes: resolved, once the rule's period since its last message is over.
    clock.Ahead(std::chrono::minutes(17));
    EXPECT_EQ(Request(server->Port(), "POST", "/collect", GermanBody("back")).status, 200);
    messages = receiver.AwaitMessages(3);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(Body(messages[2])["rule"], "silence");
    EXPECT_EQ(Body(messages[2])["state"], "resolved");

    if (GetParam() == DatabaseKind::Postgres) return;
    // Silent again while the receiver is away: the message waits in the outbox, and
    // arrives once the receiver is back.
    receiver.Stop();
    clock.Ahead(std::chrono::minutes(40));
    AwaitUnsent(database, "1", "AND attempts > 0");
    receiver.Start();
    messages = receiver.AwaitMessages(4);
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(Body(messages[3])["rule"], "silence");
    EXPECT_EQ(Body(messages[3])["state"], "firing");
    EXPECT_TRUE(messages[3]["signed"]);
    // The server notes the message as sent once it has the receiver's answer, after the
    // receiver has the message.
    AwaitUnsent(database, "0");
}

ON_EACH_DATABASE(Alerts);

// Mail over STARTTLS with a login, the password from its secret file and the throw-away
// certificate trusted by --alert-ca-file.
TEST(AlertMail, GoesOverStartTlsWithItsLogin)
{
    TestDatabase database(DatabaseKind::Sqlite);
    TempDir dir;
    std::filesystem::create_directory(dir / "secrets");
    WriteFile(dir / "secrets/mail-password", "pa55 word\n");
    LoopbackReceiver mail({"smtp", "alerts", "pa55 word"}, {});
    const json file = {{"receivers",
                        {{{"name", "oncall"},
                          {"kind", "email"},
                          {"host", "127.0.0.1"},
                          {"port", mail.Port()},
                          {"user", "alerts"},
                          {"password_secret", "mail-password"},
                          {"from", "tallyserver@studio.example"},
                          {"to", {"oncall@studio.example", "lead@studio.example"}}}}},
                       {"rules",
                        {{{"name", "disk"},
                          {"kind", "server"},
                          {"check", "disk_free"},
                          {"below_mb", 1000000000},
                          {"receivers", {"oncall"}}}}}};
    WriteFile(dir / "alerts.json", file.dump());
    TestServer server(database.Location(),
                      {"--alerts", dir / "alerts.json", "--alert-secrets", dir / "secrets", "--alert-ca-file",
                       mail.Path("cert.pem")});
    const auto messages = mail.AwaitMessages(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0]["tls"]);
    EXPECT_TRUE(messages[0]["login"]);
    EXPECT_EQ(messages[0]["to"], json({"oncall@studio.example", "lead@studio.example"}));
    const std::string text = messages[0]["text"];
    EXPECT_NE(text.find("Subject: [tallyserver] FIRING disk:"), std::string::npos) << text;
    EXPECT_EQ(server.Log().find("pa55"), std::string::npos);
}

// The settings' and notes' routes: changes only as JSON and on the storing server, each
// mistake said with its status; the alerts file's entries are its own; the digest's
// numbers beside the week before.
TEST_P(Alerts, RoutesSetAndRefuseAsTheySay)
{
    const json file = {
        {"receivers", {Webhook(9)}},
        {"rules", {{{"name", "from-file"}, {"kind", "silence"}, {"minutes", 5}, {"receivers", {"hook"}}}}}};
    auto server = Start(file);
    const unsigned short port = server->DashboardPort();
    // As the page sends changes: with the X-CSRF-Token that /api/me gives.
    const std::string own =
        "X-CSRF-Token: " + json::parse(Request(port, "GET", "/api/me").body)["csrf"].get<std::string>() + "\r\n";
    const std::string asJson = own + "Content-Type: application/json\r\n";
    auto put = [&](const std::string& path, const json& body, const std::string& headers) {
        return Request(port, "PUT", path, body.dump(), headers).status;
    };
    const json chat = {
        {"name", "chat"}, {"kind", "webhook"}, {"url", "https://chat.example/hooks/x"}, {"format", "slack"}};
    const json rule = {{"name", "errors"}, {"kind", "message_surge"}, {"text", "Error"}, {"match", "prefix"},
                       {"above", 50},      {"receivers", {"chat"}}};
    EXPECT_EQ(put("/api/alerts/receivers", chat, own), 415);
    EXPECT_EQ(Request(port, "PUT", "/api/alerts/receivers", "{", asJson).status, 400);
    EXPECT_EQ(put("/api/alerts/rules", rule, asJson), 400);  // no receiver "chat" yet
    EXPECT_EQ(put("/api/alerts/receivers", chat, asJson), 200);
    EXPECT_EQ(put("/api/alerts/rules", rule, asJson), 200);
    EXPECT_EQ(Request(port, "DELETE", "/api/alerts/receivers?name=chat", "", own).status, 409);  // the rule sends to it
    EXPECT_EQ(put("/api/alerts/rules",
                  {{"name", "from-file"}, {"kind", "silence"}, {"minutes", 9}, {"receivers", {"chat"}}}, asJson),
              409);
    EXPECT_EQ(Request(port, "DELETE", "/api/alerts/rules?name=from-file", "", own).status, 409);
    EXPECT_EQ(put("/api/alerts/digests", {{"weekday", "monday"}, {"hour", 7}, {"receivers", {"chat"}}}, asJson), 200);
    const json alerts = json::parse(Request(port, "GET", "/api/alerts").body);
    ASSERT_EQ(alerts["rules"].size(), 2u);
    EXPECT_EQ(alerts["rules"][0]["name"], "errors");
    EXPECT_EQ(alerts["rules"][1]["from_file"], true);
    EXPECT_EQ(alerts["receivers"].size(), 2u);
    EXPECT_EQ(alerts["digests"][0]["weekday"], "monday");
    EXPECT_EQ(Request(port, "DELETE", "/api/alerts/rules?name=errors", "", own).status, 200);
    EXPECT_EQ(Request(port, "DELETE", "/api/alerts/digests?game=", "", own).status, 200);
    EXPECT_EQ(Request(port, "DELETE", "/api/alerts/receivers?name=chat", "", own).status, 200);

    // Notes.
    const HttpAnswer added = Request(port, "POST", "/api/notes", R"({"day": "2024-03-14", "text": "sale"})", asJson);
    EXPECT_EQ(added.status, 201);
    EXPECT_EQ(Request(port, "POST", "/api/notes", R"({"day": "2024-02-30", "text": "x"})", asJson).status, 400);
    const std::int64_t id = json::parse(added.body)["id"];
    // A week of reports and the week before: a played both, b only the last, c only before.
    const std::int64_t monday = 19793 * kDayMsInTests;  // 2024-03-11
    StoredReport later = Stored(monday + kDayMsInTests, "b", "2", "Error: save");
    StoreDirectly(database,
                  {Stored(monday - 6 * kDayMsInTests, "a", "1"), Stored(monday - 5 * kDayMsInTests, "c", "1"),
                   Stored(monday + kDayMsInTests + kHourMs, "a", "1"), later});
    AwaitRollups(port);
    const json markers = json::parse(Request(port, "GET", "/api/markers?from=2024-03-01&to=2024-03-31").body);
    EXPECT_EQ(markers["versions"], json::parse(R"([{"version": "1.0", "day": "2024-03-05"}])"));
    EXPECT_EQ(markers["notes"],
              json::parse(R"([{"id": )" + std::to_string(id) + R"(, "day": "2024-03-14", "text": "sale"}])"));
    EXPECT_EQ(Request(port, "DELETE", "/api/notes?id=" + std::to_string(id), "", own).status, 200);
    EXPECT_EQ(Request(port, "DELETE", "/api/notes?id=" + std::to_string(id), "", own).status, 404);

    const json digest = json::parse(Request(port, "GET", "/api/digest?week=2024-03-13").body);
    EXPECT_EQ(digest["week"], "2024-03-11");
    EXPECT_EQ(digest["players"], json::parse(R"({"week": 2, "week_before": 2})"));
    EXPECT_EQ(digest["new_players"], json::parse(R"({"week": 1, "week_before": 2})"));
    EXPECT_EQ(digest["chapters"], json::parse(R"([{"chapter": "1", "week": 1, "week_before": 2},
                                                  {"chapter": "2", "week": 1, "week_before": 0}])"));
    EXPECT_EQ(digest["messages"],
              json::parse(R"([{"text": "Error: save", "week": 1, "week_before": null, "new": true}])"));
    // The cohort of the week before: a came back on day 7 after its first day (the 5th: the 12th).
    ASSERT_EQ(digest["retention"].size(), 2u);
    EXPECT_EQ(digest["retention"][1]["cohort"], "2024-03-04");
    EXPECT_EQ(digest["retention"][1]["day_7"], 0.5);

    // A dashboard-only server writes nothing.
    TestServer reader(database.Location(), {"--no-ingest"});
    const std::string itsOwn = "X-CSRF-Token: "
        + json::parse(Request(reader.DashboardPort(), "GET", "/api/me").body)["csrf"].get<std::string>()
        + "\r\nContent-Type: application/json\r\n";
    EXPECT_EQ(
        Request(reader.DashboardPort(), "POST", "/api/notes", R"({"day": "2024-03-14", "text": "x"})", itsOwn).status,
        503);
}

}  // namespace
