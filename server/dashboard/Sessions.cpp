/*
 * Keeps sessions in dashboard_sessions, found by the hash of the cookie's value. StartSession
 * makes the value and its row; SessionCookieOf takes the value out of a later Cookie header, and
 * FindSession turns it into a Session. The lookup joins the person or link afresh, so a removed
 * person or a revoked link ends the session at its next use. Ended rows are deleted in bulk when a
 * session starts, and singly when FindSession meets one.
 */
#include "Sessions.h"

#include "Secrets.h"

namespace {

// The last use is written at most this often: a page asks a dozen answers at once.
constexpr std::int64_t kSeenEveryMs = 60 * 1000;

}  // namespace

std::string StartSession(SqlConnection& db, std::optional<std::int64_t> personId, std::optional<std::int64_t> linkId,
                         std::int64_t now)
{
    std::string value = RandomToken();
    const std::string hash = Sha256Hex(value);
    // Ended sessions go when new ones come.
    const std::int64_t idleSince = now - kSessionIdle.count();
    const std::int64_t madeSince = now - kSessionLongest.count();
    db.Query("DELETE FROM dashboard_sessions WHERE seen_at < ? OR made_at < ?", {idleSince, madeSince});
    // A row is meant for a person or a link: with neither, FindSession ends it, and with both it
    // is taken as the person's.
    db.Query("INSERT INTO dashboard_sessions (id_hash, person_id, link_id, made_at, seen_at) VALUES (?, ?, ?, ?, ?)",
             {hash, personId, linkId, now, now});
    return value;
}

std::optional<Session> FindSession(SqlConnection& db, std::string_view cookie, std::int64_t now)
{
    // RandomToken's default 32 bytes make 43 characters, so a longer cookie than 100 is refused
    // before any hashing or query.
    if (cookie.empty() || cookie.size() > 100) return std::nullopt;
    Session session;
    session.idHash = Sha256Hex(cookie);
    // LEFT JOIN keeps the session's row when its person or link is gone; the joined columns are
    // then null, and the session can be ended below.
    const auto rows = db.Query(
        "SELECT s.person_id, s.link_id, s.made_at, s.seen_at, p.name, p.role, l.name, l.game, l.from_day, l.to_day, "
        "l.expires_at, l.revoked_at FROM dashboard_sessions s "
        "LEFT JOIN dashboard_people p ON p.id = s.person_id LEFT JOIN dashboard_links l ON l.id = s.link_id "
        "WHERE s.id_hash = ?",
        {session.idHash});
    if (rows.empty()) return std::nullopt;
    const SqlRow& row = rows[0];
    const std::int64_t madeAt = AsInteger(row[2]);
    const std::int64_t seenAt = AsInteger(row[3]);
    session.endsAt = madeAt + kSessionLongest.count();
    bool live = now < session.endsAt && now < seenAt + kSessionIdle.count();
    if (!IsNull(row[0])) {
        session.personId = AsInteger(row[0]);
        live = live && !IsNull(row[4]);
        session.name = AsText(row[4]).value_or("");
        // A role that cannot be read falls back to Viewer.
        session.role = ParseRole(AsText(row[5]).value_or("")).value_or(Role::Viewer);
    } else if (!IsNull(row[1])) {
        session.linkId = AsInteger(row[1]);
        // The order matters: a missing link stops at the null name, before its expiry is read.
        live = live && !IsNull(row[6]) && IsNull(row[11]) && now < AsInteger(row[10]);
        session.name = AsText(row[6]).value_or("");
        session.game = AsText(row[7]).value_or("");
        if (!IsNull(row[8])) session.fromDay = AsInteger(row[8]);
        if (!IsNull(row[9])) session.toDay = AsInteger(row[9]);
        // The earlier end wins: a link with two days left gives a session of two days, not seven.
        session.endsAt = std::min(session.endsAt, AsInteger(row[10]));
    } else {
        live = false;
    }
    if (!live) {
        EndSession(db, session.idHash);
        return std::nullopt;
    }
    // Requests at 0 and 50 seconds leave seen_at at 0, so the idle time may run from up to a
    // minute before the last request.
    if (now - seenAt >= kSeenEveryMs) {
        db.Query("UPDATE dashboard_sessions SET seen_at = ? WHERE id_hash = ?", {now, session.idHash});
    }
    return session;
}

void EndSession(SqlConnection& db, const std::string& idHash)
{
    db.Query("DELETE FROM dashboard_sessions WHERE id_hash = ?", {idHash});
}

std::string SessionCookieOf(std::string_view header)
{
    // name=value pairs separated by "; ".
    while (!header.empty()) {
        const auto semicolon = header.find(';');
        std::string_view pair = header.substr(0, semicolon);
        header = semicolon == std::string_view::npos ? std::string_view() : header.substr(semicolon + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        // The split is at the first "=", so a value may contain more of them. The first cookie of
        // the right name wins.
        const auto equals = pair.find('=');
        if (equals != std::string_view::npos && pair.substr(0, equals) == kSessionCookie) {
            return std::string(pair.substr(equals + 1));
        }
    }
    return {};
}

std::string SessionCookieHeader(const std::string& value, bool secure, std::int64_t maxAgeSeconds)
{
    // A Max-Age of 0 makes the browser drop the cookie; name and path must match those it was set
    // with.
    return std::string(kSessionCookie) + "=" + value + "; Path=/; Max-Age=" + std::to_string(maxAgeSeconds)
        + "; HttpOnly; SameSite=Strict" + (secure ? "; Secure" : "");
}

std::string CsrfTokenOf(std::string_view cookieValue)
{
    // Derived from the cookie, so nothing more is stored. The prefix makes it differ from
    // Sha256Hex of the value alone, which is the id_hash in the database.
    return Sha256Hex(std::string("csrf ") + std::string(cookieValue));
}
