/*
 * Turns a database error into words that tell the reader what to mend. Explained runs where the
 * connection is still at hand and asks Postgres which tables the role may not read, giving a
 * ReadRefused. DescribeReadFailure needs no connection: it picks the cause from the error's type
 * and SQLSTATE, testing the narrower cases before the wider ones.
 */
#include "ReadFailure.h"

#include <algorithm>

namespace {

std::string Joined(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

}  // namespace

// The base is built before the members, so the message reads role, tables and statements before
// they are moved from. Failure, SQLSTATE and statement are carried over, so code that handles a
// DatabaseError sees the same ones.
ReadRefused::ReadRefused(const DatabaseError& error, std::string role, std::vector<std::string> tables,
                         std::string statements)
    : DatabaseError(std::string(error.what()) + "; the role " + role + " may not read " + Joined(tables)
                        + "; as a superuser on the primary, in the server's database: " + statements,
                    error.Failure(), error.SqlState(), error.Statement()),
      role_(std::move(role)), tables_(std::move(tables)), statements_(std::move(statements))
{}

std::optional<ReadRefused> Explained(SqlConnection& db, const DatabaseError& error)
{
    // 42501 is insufficient_privilege. The query below reads Postgres catalogs, so other dialects
    // stop here.
    if (error.SqlState() != "42501" || db.Dialect() != SqlDialect::Postgres) return std::nullopt;
    // The server's tables (partitions are read through their parent) that the role may
    // not read, and the statements that let it read them and the tables made later.
    std::vector<SqlRow> rows;
    // If this query fails as well, the caller keeps the error it already had.
    try {
        rows = db.Query(
            "SELECT current_user, "
            "(SELECT string_agg(c.relname, ',' ORDER BY c.relname) FROM pg_class c "
            "  WHERE c.relnamespace = current_schema()::regnamespace AND c.relkind IN ('r', 'p') "
            "  AND NOT c.relispartition AND NOT has_table_privilege(c.oid, 'SELECT')), "
            "format('GRANT SELECT ON ALL TABLES IN SCHEMA %I TO %I; ', current_schema(), current_user) || "
            "coalesce((SELECT format('ALTER DEFAULT PRIVILEGES FOR ROLE %I IN SCHEMA %I GRANT SELECT ON TABLES TO "
            "%I;', pg_get_userbyid(c.relowner), current_schema(), current_user) FROM pg_class c "
            "  WHERE c.relname = 'reports' AND c.relnamespace = current_schema()::regnamespace), '')");
    } catch (const DatabaseError&) {
        return std::nullopt;
    }
    const auto tables = AsText(rows.at(0).at(1));
    const auto statements = AsText(rows.at(0).at(2));
    // string_agg over no rows is null: the role may read all these tables, so the refusal was
    // about something else.
    if (!tables || !statements) return std::nullopt;
    std::vector<std::string> names;
    // For "a,b" of size 3, the first turn takes "a" and moves start to 2; the next finds no comma,
    // takes "b" up to the end and sets start to 4, which ends the loop.
    for (std::size_t start = 0; start <= tables->size();) {
        const auto comma = std::min(tables->find(',', start), tables->size());
        names.push_back(tables->substr(start, comma - start));
        start = comma + 1;
    }
    return ReadRefused(error, AsText(rows[0][0]).value_or("?"), names, *statements);
}

ReadFailure DescribeReadFailure(const DatabaseError& error)
{
    // Must come first: a ReadRefused has SQLSTATE 42501 too, and the plain case further down would
    // lose its tables.
    if (const auto* refused = dynamic_cast<const ReadRefused*>(&error)) {
        return {"missing_privilege",
                "the database refused to let the dashboard read: the role " + refused->Role()
                    + " lacks the SELECT privilege on " + (refused->Tables().size() == 1 ? "table " : "tables ")
                    + Joined(refused->Tables())
                    + ". As a superuser on the primary, in the server's database: " + refused->Statements(),
                refused->Tables(), false};
    }
    // The one result with mayPass true, which tells the caller that trying again can help.
    if (WillPass(error)) return {"unavailable", "the database is unavailable; try again", {}, true};
    const std::string& state = error.SqlState();
    // Tested before the prefix "28", which would take it in; 28000, for one, goes on to that wider
    // case.
    if (state == "28P01") {
        return {"sign_in_refused",
                "the database refused the dashboard's sign-in: the user name or password in its database URL "
                "is wrong",
                {},
                false};
    }
    if (state.starts_with("28")) {
        return {"sign_in_refused",
                "the database refused the dashboard's sign-in: its role may not log in, or pg_hba.conf does not "
                "let it in from this machine",
                {},
                false};
    }
    if (state == "3D000") {
        return {"no_database", "the database named in the dashboard's database URL does not exist", {}, false};
    }
    // The database's own words (the URL in them without its password).
    if (state == "42501") return {"missing_privilege", error.what(), {}, false};
    // All other states end here, with the database's own message.
    return {"unusable", error.what(), {}, false};
}
