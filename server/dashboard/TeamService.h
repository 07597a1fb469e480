#pragma once
// The dashboard's routes of its team: sign-in and sign-out, who am I, and for admins the
// people, scripts' tokens, shared links, the audit log, and one machine's export or
// forget. Their work runs on the team's threads, which write to the database itself
// (never a standby).
#include "AuditLog.h"
#include "Caller.h"
#include "QueryWorkers.h"
#include "Secrets.h"
#include "http/HttpMessages.h"
#include "privacy/MachineKey.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TeamService {
public:
    // keyFile: the machine key's file (empty: none); shared links are signed with a key
    // derived from it, and a machine is named by it. Read when first needed: a storing
    // server makes it at its first start, after the dashboard.
    TeamService(QueryWorkers& team, std::string keyFile, PasswordCost cost);

    std::vector<HttpRoute> Routes();

private:
    // The machine key, or null when there is none to read (said in the log once).
    std::shared_ptr<const MachineKey> Key();
    std::string LinkSigningKey();

    QueryWorkers& team_;
    const std::string keyFile_;
    const PasswordCost cost_;
    std::mutex keyMutex_;
    std::shared_ptr<const MachineKey> key_;
    bool keyMissingSaid_ = false;
    // One sign-in at a time looks at the counts of failures (dashboard/SignInThrottle.h).
    std::mutex signInTurn_;
};

// An audit entry of what caller did now.
AuditEntry AuditOf(const Caller& caller, std::string action, std::string subject, std::string detail = {});
