#include "DatabaseError.h"

bool WillPass(const DatabaseError& error)
{
    if (dynamic_cast<const SchemaTooNew*>(&error) != nullptr) return false;
    if (dynamic_cast<const WrongMachineKey*>(&error) != nullptr) return false;
    switch (error.Failure()) {
    case DatabaseFailure::Open:
    case DatabaseFailure::InUse:
    case DatabaseFailure::BadLocation: return false;
    case DatabaseFailure::Unreachable:
    case DatabaseFailure::Timeout:
    case DatabaseFailure::ConnectionLost: return true;
    case DatabaseFailure::Statement:
    case DatabaseFailure::Refused: break;
    }
    const std::string& state = error.SqlState();
    // Class 28: the password or the role (28P01, 28000; also a client that pg_hba.conf
    // turns away). 3D000: no such database. 42501: a privilege the role lacks. Anything
    // else (57P03 starting up, 53300 too many connections, 08... the connection, 53100
    // disk full, 25006 a standby) may pass.
    return !(state.starts_with("28") || state == "3D000" || state == "42501");
}

std::string Remedy(const DatabaseError& error)
{
    if (error.Failure() != DatabaseFailure::Refused) return {};
    const std::string& state = error.SqlState();
    if (state == "28P01") {
        return "the URL's user name or password is wrong (in the URL, a password's '@', '/' and '%' are "
               "percent-encoded: %40, %2F, %25)";
    }
    if (state.starts_with("28")) {
        return "make the role, or let it log in (as a superuser: ALTER ROLE name LOGIN;), or let it in from this "
               "machine in pg_hba.conf (see \"With PostgreSQL\" in the guide)";
    }
    if (state == "3D000")
        return "make the database (as a superuser: CREATE DATABASE name OWNER role;), or correct the URL";
    if (state == "42501") return "as a superuser: GRANT CONNECT ON DATABASE name TO role;";
    return {};
}
