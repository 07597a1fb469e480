#include "MachineCommands.h"

#include "MachineForget.h"
#include "Expiry.h"
#include "MachineKey.h"
#include "dashboard/Filter.h"
#include "dashboard/AuditLog.h"
#include "dashboard/Export.h"
#include "dashboard/UserCommands.h"
#include "storage/SqlConnection.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace {

std::unique_ptr<SqlConnection> Open(const Settings& settings)
{
    SqlOptions options;
    options.location = settings.database;
    options.purpose = "tallyserver command";
    // SQLite: a running server's writes are waited for, a moment each.
    options.lockWait = std::chrono::seconds(30);
    options.statementTimeout = std::chrono::seconds(300);
    return OpenSqlConnection(options);
}

// The keyed ids the command names: one for a hash; for a message, those of the machines
// that sent it.
std::vector<std::string> MachinesNamed(SqlConnection& db, const MachineCommand& command, const MachineKey& key)
{
    if (!command.md5.empty()) {
        // The plug-in writes its hash in lower case.
        std::string md5 = command.md5;
        std::transform(md5.begin(), md5.end(), md5.begin(), [](unsigned char c) { return std::tolower(c); });
        return {key.KeyedId(md5)};
    }
    std::vector<std::string> ids;
    for (const SqlRow& row :
         db.Query("SELECT DISTINCT machine_hash FROM reports WHERE message = ? AND machine_hash IS NOT NULL ORDER BY 1",
                  {command.message})) {
        ids.push_back(AsText(row[0]).value_or(""));
    }
    return ids;
}

}  // namespace

int RunMachineCommand(const MachineCommand& command, const Settings& settings, std::FILE* out, std::ostream& report)
{
    const std::string keyFile = SecretFileOf(settings);
    try {
        const MachineKey key(keyFile);
        const auto db = Open(settings);
        std::optional<std::string> check;
        try {
            check = AsText(db->Query("SELECT check_value FROM key_state").at(0).at(0));
        } catch (const DatabaseError&) {
            report << "tallyserver: " << db->Name() << " holds no keyed machine ids (start the server on it first)\n";
            return 1;
        }
        if (!check || !key.Matches(*check)) {
            report << "tallyserver: " << db->Name() << " was not keyed with the machine key in " << keyFile << "\n";
            return 1;
        }
        const std::vector<std::string> machines = MachinesNamed(*db, command, key);
        if (machines.empty()) {
            report << "tallyserver: no report has that message\n";
            return 1;
        }
        if (machines.size() > 1) {
            report << "tallyserver: " << machines.size()
                   << " machines sent that message: name the machine by a text that only it sent\n";
            return 1;
        }
        const std::string& machine = machines.front();
        AuditEntry entry;
        entry.actor = CommandLineActor();
        if (!command.forget) {
            // (Which machine a forget was is forgotten with it.)
            entry.machine = machine;
            const std::int64_t count = WriteMachineExport(*db, machine, out);
            report << "exported " << count << " reports of machine " << machine << "\n";
            entry.action = "machine exported";
            entry.detail = std::to_string(count) + " reports";
        } else {
            const Forgotten done = ForgetMachine(*db, machine);
            report << "forgot machine " << machine << ": " << done.reports << " reports, " << done.rejects
                   << " refused reports, " << done.sessions << " sessions, its place in the figures of " << done.days
                   << " days in " << done.machines << " games\n";
            entry.action = "machine forgotten";
            entry.detail = std::to_string(done.reports) + " reports, " + std::to_string(done.rejects)
                + " refused reports, " + std::to_string(done.sessions) + " sessions, " + std::to_string(done.days)
                + " days in " + std::to_string(done.machines) + " games";
        }
        entry.at = NowMillis();
        Audit(*db, entry);
        return 0;
    } catch (const std::exception& error) {
        report << "tallyserver: " << error.what() << "\n";
        return 1;
    }
}

int RunExpireCommand(const ExpireCommand& command, const Settings& settings, std::ostream& report)
{
    try {
        const auto db = Open(settings);
        const std::int64_t today = command.today.value_or(Today());
        const Expired expired = ExpireBefore(*db, today - settings.keepDays);
        report << "kept from " << DayText(expired.keptFrom) << ": let go of the machines of " << expired.days
               << " days, " << expired.machines << " machines, " << expired.sessions << " sessions, " << expired.reports
               << " reports (" << expired.partitions << " days dropped whole), " << expired.rejects
               << " refused reports, " << expired.auditEntries << " audit log entries naming a machine; "
               << expired.pagesFreed << " pages given back\n";
        return 0;
    } catch (const std::exception& error) {
        report << "tallyserver: " << error.what() << "\n";
        return 1;
    }
}
