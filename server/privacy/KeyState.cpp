/*
 * Ties a database to one machine key and rewrites rows stored with plain hashes so that they hold
 * keyed ids. The one row of key_state carries the shared state: the key's check value and, per
 * table, a bound and a progress mark. ConvertChunk moves those marks, and ConvertedUpTo reads the
 * one for reports. Conversion does not test the key itself, so CheckMachineKey has to come first.
 */
#include "KeyState.h"

#include "KeyedBody.h"

namespace {

// One table at a time: reports, then rejects.
struct Conversion {
    const char* table;
    // Column with the last id to convert; rows above it are left alone.
    const char* until;
    // Column with the last id already dealt with. All three names go into the SQL as text, so they
    // must stay constants.
    const char* done;
};
constexpr Conversion kReports{"reports", "reports_until", "reports_done"};
constexpr Conversion kRejects{"rejects", "rejects_until", "rejects_done"};

// A chunk of one table; false when that table is done.
bool ConvertTableChunk(SqlConnection& db, const MachineKey& key, const Conversion& what, std::int64_t chunk)
{
    const bool postgres = db.Dialect() == SqlDialect::Postgres;
    const bool reports = std::string_view(what.table) == "reports";
    bool more = false;
    InTransaction(db, SqlTransaction::Write, [&] {
        const auto state = db.Query(std::string("SELECT ") + what.until + ", " + what.done + " FROM key_state"
                                    + (postgres ? " FOR UPDATE" : ""))
                               .at(0);
        const std::int64_t until = AsInteger(state[0]);
        const std::int64_t from = AsInteger(state[1]);
        if (from >= until) return;
        const auto rows = db.Query(std::string("SELECT id, received_at, raw_body") + (reports ? ", machine_hash" : "")
                                       + " FROM " + what.table + " WHERE id > ? AND id <= ? ORDER BY id LIMIT ?",
                                   {from, until, chunk});
        const std::string update = reports
            ? "UPDATE reports SET machine_hash = ?, raw_body = ? WHERE id = ? AND received_at = ?"
            : "UPDATE rejects SET raw_body = ? WHERE id = ? AND received_at = ?";
        for (const SqlRow& row : rows) {
            const std::string body = AsText(row[2]).value_or("");
            if (reports) {
                const auto hash = AsText(row[3]);
                // A row without a hash stays as it is, yet the mark still moves past it.
                if (!hash || hash->empty()) continue;
                const std::string keyed = key.KeyedId(*hash);
                const std::string keyedBody = WithKeyedHash(body, keyed);
                db.Query(update, {keyed, SqlBytes{keyedBody}, row[0], row[1]});
            } else {
                const std::string keyedBody = WithKeyedHexRuns(body, key);
                if (keyedBody != body) db.Query(update, {SqlBytes{keyedBody}, row[0], row[1]});
            }
        }
        // A short chunk means no rows are left up to the bound, so the mark jumps there over gaps
        // in the ids: with from 1000, until 1200 and chunk 500, it becomes 1200. A full chunk
        // stops at its last id. The chunk must be above 0, or back() would meet an empty list.
        const std::int64_t reached = static_cast<std::int64_t>(rows.size()) < chunk ? until : AsInteger(rows.back()[0]);
        // Saved in the same transaction as the rows: if the mark lagged behind, the next run would
        // key ids already keyed.
        db.Query(std::string("UPDATE key_state SET ") + what.done + " = ?", {reached});
        more = reached < until;
    });
    return more;
}

}  // namespace

void CheckMachineKey(SqlConnection& db, const MachineKey& key)
{
    const bool postgres = db.Dialect() == SqlDialect::Postgres;
    InTransaction(db, SqlTransaction::Write, [&] {
        const auto stored = AsText(
            db.Query(postgres ? "SELECT check_value FROM key_state FOR UPDATE" : "SELECT check_value FROM key_state")
                .at(0)
                .at(0));
        // The row lock on PostgreSQL keeps two servers starting together from both finding no
        // value.
        if (!stored) {
            const std::string check = key.CheckValue();
            db.Query("UPDATE key_state SET check_value = ?", {check});
            return;
        }
        if (!key.Matches(*stored)) {
            throw WrongMachineKey(db.Name()
                                  + " was keyed with another machine key: every server of one database needs the same "
                                    "key file (copy the first server's --secret-file)");
        }
    });
}

bool ConvertChunk(SqlConnection& db, const MachineKey& key, std::int64_t chunk)
{
    // Rejects get their turn in the same call that finds or leaves reports done.
    return ConvertTableChunk(db, key, kReports, chunk) || ConvertTableChunk(db, key, kRejects, chunk);
}

std::optional<std::int64_t> ConvertedUpTo(SqlConnection& db)
{
    const auto row = db.Query("SELECT reports_until, reports_done FROM key_state").at(0);
    if (AsInteger(row[1]) >= AsInteger(row[0])) return std::nullopt;
    return AsInteger(row[1]);
}
