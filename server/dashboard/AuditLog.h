#pragma once
// Who did what on the dashboard and with the commands: sign-ins and refusals, exports,
// people, tokens and links changed, a machine's export or forget. An entry that names a
// player's machine (its keyed id) goes with the rest of that machine when the retention
// window passes it, and no longer names it once the machine is forgotten; those about the
// studio's people stay. Throws DatabaseError.
#include "storage/SqlConnection.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

struct AuditEntry {
    std::int64_t at = 0;
    std::string actor;  // a person's name, "token NAME", "link NAME", "dashboard token", "command line"
    std::string address;  // the client's address; empty for the command line
    std::string action;  // "sign-in", "sign-in refused", "export", "person added", ...
    std::string subject;  // what it was about: a name, a game
    std::string detail;
    std::optional<std::string> machine;  // a machine's keyed id
};

void Audit(SqlConnection& db, const AuditEntry& entry);
// The newest entries first.
std::vector<AuditEntry> RecentAudit(SqlConnection& db, std::int64_t limit);
// Every entry, oldest first, as CSV with a header line; returns how many.
std::int64_t WriteAuditCsv(SqlConnection& db, std::FILE* out);
// The entries that name this machine keep what was done, not to which machine (a part of
// forgetting it: privacy/MachineForget.h).
void UnnameMachineInAudit(SqlConnection& db, const std::string& machine);
// Deletes the entries naming a machine from before beforeMs; returns how many.
std::int64_t ExpireAudit(SqlConnection& db, std::int64_t beforeMs);
