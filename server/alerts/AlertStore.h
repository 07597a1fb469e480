#pragma once
// Receivers, rules with their state, and digests in the database (alert_receivers,
// alert_rules, alert_digests): as the page's API sets them, and as the alerts file says
// (from_file: the file's own, which the API leaves alone). A rule's state outlives a
// change of its settings and a restart.
#include "AlertConfig.h"
#include "AlertState.h"
#include "storage/SqlConnection.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// A change the setup refuses (an entry of the file, a receiver still in use): 409.
class AlertConflict : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct StoredRule {
    Rule rule;
    bool fromFile = false;
    RuleState state;
};

struct StoredDigest {
    Digest digest;
    bool fromFile = false;
    std::int64_t sentWeek = 0;  // the Monday (day number) of the last week told
};

struct AlertSetup {
    std::vector<Receiver> receivers;
    std::vector<StoredRule> rules;
    std::vector<StoredDigest> digests;

    const Receiver* FindReceiver(const std::string& name) const;
};

AlertSetup LoadSetup(SqlConnection& db);

// Makes the file's entries the from_file ones: new ones added, changed ones changed (a
// rule keeps its state), those gone from the file removed. An entry of the API of the
// same name becomes the file's. A digest added now starts with the week due next.
void ApplyAlertFile(SqlConnection& db, const AlertFile& file, std::int64_t nowMs);

void SaveState(SqlConnection& db, const std::string& rule, const RuleState& state);
void SaveSentWeek(SqlConnection& db, const std::string& game, std::int64_t week);

// The API's changes, each in its own transaction. Throw AlertConflict or AlertConfigError.
void PutReceiver(SqlConnection& db, const Receiver& receiver);
void DeleteReceiver(SqlConnection& db, const std::string& name);
void PutRule(SqlConnection& db, const Rule& rule);
void DeleteRule(SqlConnection& db, const std::string& name);
void PutDigest(SqlConnection& db, const Digest& digest, std::int64_t nowMs);
void DeleteDigest(SqlConnection& db, const std::string& game);

// Everything, with each rule's state and the last messages (GET /api/alerts).
nlohmann::json AlertsAnswer(SqlConnection& db);
