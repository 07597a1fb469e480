/*
 * Adds to the dashboard_audit table, lists and exports it, and removes machine ids or whole
 * entries from it. The listing and the CSV export share one column list and EntryOf, so both see
 * the same fields. A NULL machine marks an entry that names none, and ExpireAudit leaves such
 * entries alone.
 */
#include "AuditLog.h"

#include "Export.h"

#include <stdexcept>

namespace {

// EntryOf reads the columns by position, so this order and its indexes have to change together.
constexpr std::string_view kColumns = "at, actor, address, action, subject, detail, machine";

AuditEntry EntryOf(const SqlRow& row)
{
    AuditEntry entry;
    entry.at = AsInteger(row[0]);
    entry.actor = AsText(row[1]).value_or("");
    entry.address = AsText(row[2]).value_or("");
    entry.action = AsText(row[3]).value_or("");
    entry.subject = AsText(row[4]).value_or("");
    entry.detail = AsText(row[5]).value_or("");
    entry.machine = AsText(row[6]);
    return entry;
}

}  // namespace

void Audit(SqlConnection& db, const AuditEntry& entry)
{
    db.Query("INSERT INTO dashboard_audit (at, actor, address, action, subject, detail, machine) "
             "VALUES (?, ?, ?, ?, ?, ?, ?)",
             {entry.at, entry.actor, entry.address, entry.action, entry.subject, entry.detail, entry.machine});
}

std::vector<AuditEntry> RecentAudit(SqlConnection& db, std::int64_t limit)
{
    std::vector<AuditEntry> entries;
    for (const SqlRow& row :
         db.Query("SELECT " + std::string(kColumns) + " FROM dashboard_audit ORDER BY id DESC LIMIT ?", {limit})) {
        entries.push_back(EntryOf(row));
    }
    return entries;
}

std::int64_t WriteAuditCsv(SqlConnection& db, std::FILE* out)
{
    std::string text = "at,actor,address,action,subject,detail,machine\r\n";
    std::int64_t count = 0;
    auto flush = [&] {
        // Success means only that stdio took the text; out stays open, and flushing or closing it
        // is left to the caller.
        if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) {
            throw std::runtime_error("cannot write the audit log's export");
        }
        text.clear();
    };
    db.Each("SELECT " + std::string(kColumns) + " FROM dashboard_audit ORDER BY id", {}, [&](const SqlRow& row) {
        const AuditEntry entry = EntryOf(row);
        text += IsoTime(entry.at) + "," + CsvField(entry.actor) + "," + CsvField(entry.address) + ","
            + CsvField(entry.action) + "," + CsvField(entry.subject) + "," + CsvField(entry.detail) + ","
            + CsvField(entry.machine.value_or("")) + "\r\n";
        ++count;
        // Rows gather in memory to about 64 KiB between writes. The last flush writes the rest, or
        // just the header line when the table is empty.
        if (text.size() > 64 * 1024) flush();
    });
    flush();
    return count;
}

void UnnameMachineInAudit(SqlConnection& db, const std::string& machine)
{
    // The entry itself stays. With its machine cleared it is also out of ExpireAudit's reach.
    db.Query("UPDATE dashboard_audit SET machine = NULL WHERE machine = ?", {machine});
}

std::int64_t ExpireAudit(SqlConnection& db, std::int64_t beforeMs)
{
    // RETURNING gives one row for each entry deleted, so the result's size is the count. An entry
    // made exactly at beforeMs stays.
    return static_cast<std::int64_t>(
        db.Query("DELETE FROM dashboard_audit WHERE machine IS NOT NULL AND at < ? RETURNING 1", {beforeMs}).size());
}
