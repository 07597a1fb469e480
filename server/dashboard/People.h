#pragma once
// The studio's people on the dashboard: a name, a role and an Argon2id hash of their
// password (dashboard/Secrets.h), in dashboard_people. Changing a password or removing a
// person ends their sessions. Throws DatabaseError.
#include "Roles.h"
#include "storage/SqlConnection.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct Person {
    std::int64_t id = 0;
    std::string name;
    Role role = Role::Viewer;
    std::string passwordHash;
    std::int64_t madeAt = 0;
    std::int64_t changedAt = 0;
};

// A mistake in what was asked (a name taken, a person missing), said to whoever asked;
// status: the HTTP status that says it.
class TeamError : public std::runtime_error {
public:
    explicit TeamError(const std::string& message, unsigned status = 409) : std::runtime_error(message), status_(status)
    {}
    unsigned Status() const { return status_; }

private:
    unsigned status_;
};

// 1 to 64 of a-z, 0-9, '.', '_', '-' and '@' (an e-mail address will do), starting with a
// letter or digit. Names are kept in lower case: Alice and alice are one person.
bool IsPersonName(std::string_view name);
std::string PersonName(std::string_view given);
// What a name must look like, for an error text.
extern const char* const kPersonNameRule;

// Throws TeamError when the name is taken.
void AddPerson(SqlConnection& db, const std::string& name, Role role, const std::string& passwordHash);
std::vector<Person> People(SqlConnection& db);
std::optional<Person> FindPerson(SqlConnection& db, const std::string& name);
bool AnyPeople(SqlConnection& db);
// False when there is no such person. Each ends the person's sessions but keepSession (a
// session's id hash: the one that changed its own password stays signed in).
bool RemovePerson(SqlConnection& db, const std::string& name);
bool SetPassword(SqlConnection& db, const std::string& name, const std::string& passwordHash,
                 const std::string& keepSession = {});
// The same password hashed at another cost: the sessions stay.
void RehashPassword(SqlConnection& db, std::int64_t id, const std::string& passwordHash);
bool SetRole(SqlConnection& db, const std::string& name, Role role);
// The number of admins, so that the last one is not removed or made less.
std::int64_t Admins(SqlConnection& db);
