#include "MachineCommands.h"

#include "MachineForget.h"
#include "Expiry.h"
#include "KeyState.h"
#include "Log.h"
#include "MachineKey.h"
#include "dashboard/Filter.h"
#include "dashboard/AuditLog.h"
#include "dashboard/Export.h"
#include "storage/DatabaseLocation.h"
#include "dashboard/UserCommands.h"
#include "storage/SqlConnection.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <vector>

namespace {

constexpr const char* kLogInUse =
    "tallyserver: a reader kept SQLite's write-ahead log in use: it holds the deleted rows' pages as they were "
    "until SQLite writes over them; run the command again to empty it\n";

// As the folder converts: a transaction at a time, the server's writes between them.
constexpr std::int64_t kConvertChunk = 5000;

// A command never makes a database: an SQLite file that is not there is most likely one
// not named (reports.sqlite3 in the current folder is the default).
std::unique_ptr<SqlConnection> Open(const Settings& settings)
{
    if (!IsPostgresUrl(settings.database)) {
        std::error_code error;
        if (!std::filesystem::exists(settings.database, error)) {
            throw std::runtime_error("found no database at " + std::filesystem::absolute(settings.database).string()
                                     + ": name the server's with --database (or TALLYSERVER_DATABASE), as the "
                                       "server is given it");
        }
    }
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
        const auto db = Open(settings);
        const MachineKey key(keyFile);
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
        // Reports and rejects stored before keyed ids and not converted yet still hold the
        // plug-in's hash, where the keyed id does not find them: converted first.
        while (ConvertChunk(*db, key, kConvertChunk)) {}
        const std::vector<std::string> machines = MachinesNamed(*db, command, key);
        if (machines.empty()) {
            report << "tallyserver: no report has that message\n";
            return 1;
        }
        if (machines.size() > 1) {
            report << "tallyserver: " << Counted(machines.size(), "machine", "machines")
                   << " sent that message: name the machine by a text that only it sent\n";
            return 1;
        }
        const std::string& machine = machines.front();
        AuditEntry entry;
        entry.actor = CommandLineActor();
        if (!command.forget) {
            // (Which machine a forget was is forgotten with it.)
            entry.machine = machine;
            const std::int64_t count = WriteMachineExport(*db, machine, out);
            report << "exported " << Counted(count, "report", "reports") << " of machine " << machine << "\n";
            entry.action = "machine exported";
            entry.detail = Counted(count, "report", "reports");
        } else {
            const Forgotten done = ForgetMachine(*db, machine);
            const std::string what = Counted(done.reports, "report", "reports") + ", "
                + Counted(done.rejects, "refused report", "refused reports") + ", "
                + Counted(done.sessions, "session", "sessions") + ", its place in the figures of "
                + Counted(done.days, "day", "days") + " in " + Counted(done.machines, "game", "games");
            report << "forgot machine " << machine << ": " << what << "\n";
            if (!done.logEmptied) report << kLogInUse;
            entry.action = "machine forgotten";
            entry.detail = what;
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
        report << "kept from " << DayText(expired.keptFrom) << ": let go of the machines of "
               << Counted(expired.days, "day", "days") << ", " << Counted(expired.machines, "machine", "machines")
               << ", " << Counted(expired.sessions, "session", "sessions") << ", "
               << Counted(expired.reports, "report", "reports");
        // Whole days of reports are PostgreSQL's partitions, pages given back SQLite's file.
        if (db->Dialect() == SqlDialect::Postgres) {
            report << " (" << Counted(expired.partitions, "day", "days") << " dropped whole)";
        }
        report << ", " << Counted(expired.rejects, "refused report", "refused reports") << ", "
               << Counted(expired.auditEntries, "audit log entry naming a machine",
                          "audit log entries naming a machine");
        if (db->Dialect() == SqlDialect::Sqlite) {
            report << "; " << Counted(expired.pagesFreed, "page", "pages") << " given back";
        }
        report << "\n";
        if (!expired.logEmptied) report << kLogInUse;
        return 0;
    } catch (const std::exception& error) {
        report << "tallyserver: " << error.what() << "\n";
        return 1;
    }
}
