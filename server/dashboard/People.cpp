/*
 * Keeps the dashboard's people in dashboard_people and ends their sessions where a change calls
 * for it. Names are compared exactly as passed, so a name typed by someone goes through
 * PersonName, then IsPersonName, before it reaches the database functions. Passwords arrive here
 * already hashed. Changes that take several statements run in one write transaction, so a person
 * and their sessions change together.
 */
#include "People.h"

#include "Clock.h"

#include <algorithm>
#include <cctype>

const char* const kPersonNameRule =
    "a name is 1 to 64 of a-z, 0-9, '.', '_', '-' and '@', starting with a letter or digit";

namespace {

Person PersonOf(const SqlRow& row)
{
    Person person;
    person.id = AsInteger(row[0]);
    person.name = AsText(row[1]).value_or("");
    // A stored role that ParseRole does not know reads as Viewer, the default in Person too.
    person.role = ParseRole(AsText(row[2]).value_or("")).value_or(Role::Viewer);
    person.passwordHash = AsText(row[3]).value_or("");
    person.madeAt = AsInteger(row[4]);
    person.changedAt = AsInteger(row[5]);
    return person;
}

// PersonOf reads these columns by position: a change of order here needs the same change there.
constexpr std::string_view kColumns = "id, name, role, password_hash, made_at, changed_at";

}  // namespace

bool IsPersonName(std::string_view name)
{
    // The empty test must come before front(). isalnum may let a capital through, but the check
    // below refuses it, so "Alice" fails until PersonName has made it "alice".
    if (name.empty() || name.size() > 64 || !std::isalnum(static_cast<unsigned char>(name.front()))) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == '@';
    });
}

std::string PersonName(std::string_view given)
{
    std::string name(given);
    // The lambda takes an unsigned char because tolower is undefined for the negative values a
    // plain char can hold.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name;
}

void AddPerson(SqlConnection& db, const std::string& name, Role role, const std::string& passwordHash)
{
    InTransaction(db, SqlTransaction::Write, [&] {
        // Looking first turns a taken name into a TeamError with its default status 409, rather
        // than a failure of the insert.
        if (!db.Query("SELECT 1 FROM dashboard_people WHERE name = ?", {name}).empty()) {
            throw TeamError("there is already a person named " + name);
        }
        // Read once, so that a new person's made_at and changed_at are equal.
        const std::int64_t now = NowMillis();
        db.Query("INSERT INTO dashboard_people (name, role, password_hash, made_at, changed_at) VALUES (?, ?, ?, ?, ?)",
                 {name, RoleName(role), passwordHash, now, now});
    });
}

std::vector<Person> People(SqlConnection& db)
{
    std::vector<Person> people;
    for (const SqlRow& row :
         db.Query(std::string("SELECT ") + std::string(kColumns) + " FROM dashboard_people ORDER BY name")) {
        people.push_back(PersonOf(row));
    }
    return people;
}

std::optional<Person> FindPerson(SqlConnection& db, const std::string& name)
{
    const auto rows =
        db.Query(std::string("SELECT ") + std::string(kColumns) + " FROM dashboard_people WHERE name = ?", {name});
    if (rows.empty()) return std::nullopt;
    return PersonOf(rows[0]);
}

bool AnyPeople(SqlConnection& db)
{
    return !db.Query("SELECT 1 FROM dashboard_people LIMIT 1").empty();
}

bool RemovePerson(SqlConnection& db, const std::string& name)
{
    bool removed = false;
    InTransaction(db, SqlTransaction::Write, [&] {
        const auto rows = db.Query("SELECT id FROM dashboard_people WHERE name = ?", {name});
        // Leaves the lambda, not the function: removed stays false and nothing is deleted.
        if (rows.empty()) return;
        const std::int64_t id = AsInteger(rows[0][0]);
        // The sessions refer to the person by id, so they go first, while the person is still
        // there.
        db.Query("DELETE FROM dashboard_sessions WHERE person_id = ?", {id});
        db.Query("DELETE FROM dashboard_people WHERE id = ?", {id});
        removed = true;
    });
    return removed;
}

bool SetPassword(SqlConnection& db, const std::string& name, const std::string& passwordHash,
                 const std::string& keepSession)
{
    bool changed = false;
    InTransaction(db, SqlTransaction::Write, [&] {
        const auto rows = db.Query("SELECT id FROM dashboard_people WHERE name = ?", {name});
        if (rows.empty()) return;
        const std::int64_t id = AsInteger(rows[0][0]);
        const std::int64_t now = NowMillis();
        db.Query("UPDATE dashboard_people SET password_hash = ?, changed_at = ? WHERE id = ?", {passwordHash, now, id});
        // In the same transaction as the new hash, so the old sessions do not outlast the old
        // password.
        db.Query("DELETE FROM dashboard_sessions WHERE person_id = ? AND id_hash <> ?", {id, keepSession});
        changed = true;
    });
    return changed;
}

void RehashPassword(SqlConnection& db, std::int64_t id, const std::string& passwordHash)
{
    // changed_at is left alone, as the password itself is the same.
    db.Query("UPDATE dashboard_people SET password_hash = ? WHERE id = ?", {passwordHash, id});
}

bool SetRole(SqlConnection& db, const std::string& name, Role role)
{
    const std::int64_t now = NowMillis();
    // The row comes back even if the role was already this one, so true means that the person
    // exists, not that the role differs.
    return !db.Query("UPDATE dashboard_people SET role = ?, changed_at = ? WHERE name = ? RETURNING id",
                     {RoleName(role), now, name})
                .empty();
}

std::int64_t Admins(SqlConnection& db)
{
    // count(*) gives one row even for an empty table, so at(0) holds. The literal has to match the
    // role text stored in the table.
    return AsInteger(db.Query("SELECT count(*) FROM dashboard_people WHERE role = 'admin'").at(0).at(0));
}
