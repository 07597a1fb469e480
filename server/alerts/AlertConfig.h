#pragma once
// What the studio sets for alerts, as JSON (docs/dashboard-api.md, the guide's "Alerts"):
// receivers (a webhook or a mailbox), rules (one of four kinds, per game) and weekly
// digests (per game). The same JSON comes from the dashboard's API and from the alerts
// file (--alerts); a mistake is an AlertConfigError that names the field.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class AlertConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The names of receivers, rules and secrets: 1 to 64 of a-z, 0-9, - and _ (no path can be
// made of one).
bool IsAlertName(const std::string& name);

enum class WebhookFormat {
    Json,  // the event as JSON, with a "text" line beside it
    Slack,  // {"text": ...}: Slack, Mattermost, Rocket.Chat, Google Chat, Teams' incoming webhooks
    Discord,  // {"content": ...}
};

enum class MailTls {
    StartTls,  // plain connection, then STARTTLS, required (port 587 or 25)
    Tls,  // TLS from the first byte (port 465)
    None,  // a relay on this machine only (loopback), no password
};

struct Receiver {
    std::string name;
    bool webhook = true;  // else mail
    // Webhook: the URL, or the name of the secret file that holds it (chat tools whose URL
    // is the secret); the secret that signs the body (none: unsigned).
    std::string url;
    std::string urlSecret;
    std::string keySecret;
    WebhookFormat format = WebhookFormat::Json;
    // Mail: the SMTP server's host and port, how it is encrypted, the login and the name of
    // the password's secret file (no login: none), the sender and the recipients.
    std::string host;
    unsigned short port = 587;
    MailTls tls = MailTls::StartTls;
    std::string user;
    std::string passwordSecret;
    std::string from;
    std::vector<std::string> to;
};

enum class RuleKind { Silence, MessageSurge, VersionWorse, Server };
enum class ServerCheck { IngestRefusing, DiskFree, RollupsBehind };
enum class TextMatch { Exact, Prefix, Contains };

struct Rule {
    std::string name;
    std::string game;  // '': the plain report route's (server rules have none)
    RuleKind kind = RuleKind::Silence;
    std::vector<std::string> receivers;
    // At most one message per rule in this time: a change within it is told at its end.
    std::int64_t periodMinutes = 30;
    // Silence: no report for `minutes` while the same hour a week before had `atLeast`.
    // Surge: the texts matched (`text`, `match`) above `above` reports in the last hour, or
    // `times` the count of the same hour a week before and at least `atLeast`.
    // Version worse: versions with `machines`; a chapter's drop `points` worse.
    // Server: `check` for `minutes`, or disk free below `belowMb`.
    std::int64_t minutes = 0;
    std::int64_t atLeast = 0;
    std::string text;
    TextMatch match = TextMatch::Exact;
    std::optional<std::int64_t> above;
    std::optional<double> times;
    std::int64_t machines = 0;
    double points = 0;
    ServerCheck check = ServerCheck::IngestRefusing;
    std::int64_t belowMb = 0;
};

struct Digest {
    std::string game;
    int weekday = 1;  // 1 Monday ... 7 Sunday (UTC)
    int hour = 8;  // UTC
    std::vector<std::string> receivers;
};

Receiver ParseReceiver(const nlohmann::json& value);
Rule ParseRule(const nlohmann::json& value);
Digest ParseDigest(const nlohmann::json& value);
nlohmann::json ToJson(const Receiver& receiver);
nlohmann::json ToJson(const Rule& rule);
nlohmann::json ToJson(const Digest& digest);

std::string KindName(RuleKind kind);

// Whether a message text is one the rule counts.
bool Matches(const Rule& rule, const std::string& text);

// The alerts file: {"receivers": [...], "rules": [...], "digests": [...]}, each part
// optional. Throws AlertConfigError (with the file's name) for anything amiss, also for a
// rule or digest that names a receiver the file lacks.
struct AlertFile {
    std::vector<Receiver> receivers;
    std::vector<Rule> rules;
    std::vector<Digest> digests;
};
AlertFile ReadAlertFile(const std::string& path);
