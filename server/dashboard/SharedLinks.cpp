/*
 * Stores shared links in dashboard_links and turns them into signed keys and back. LinkKey writes
 * a link's terms as text and appends their HMAC. OpenLink checks that signature first, then loads
 * the row by the id in the terms and compares the terms rebuilt from it. A revoked link keeps its
 * row, with the time, while its sessions are deleted.
 */
#include "SharedLinks.h"

#include "Secrets.h"
#include "dashboard/Filter.h"

#include <charconv>
#include <vector>

namespace {

// LinkOf reads these by position, so a change of order here must be made there too.
constexpr std::string_view kColumns = "id, name, game, from_day, to_day, expires_at, made_by, made_at, revoked_at";

SharedLink LinkOf(const SqlRow& row)
{
    SharedLink link;
    link.id = AsInteger(row[0]);
    link.name = AsText(row[1]).value_or("");
    link.game = AsText(row[2]).value_or("");
    if (!IsNull(row[3])) link.fromDay = AsInteger(row[3]);
    if (!IsNull(row[4])) link.toDay = AsInteger(row[4]);
    link.expiresAt = AsInteger(row[5]);
    link.madeBy = AsText(row[6]).value_or("");
    link.madeAt = AsInteger(row[7]);
    if (!IsNull(row[8])) link.revokedAt = AsInteger(row[8]);
    return link;
}

std::string Day(const std::optional<std::int64_t>& day)
{
    // An open end of the range is written as "-", so the terms keep the same number of parts.
    return day ? DayText(*day) : "-";
}

// The signed part: id.game.from.to.end (a game name has no dots).
std::string Terms(const SharedLink& link)
{
    // Link 7 for the game chess, with no range and the end 5000, gives "7.chess.-.-.5000".
    // OpenLink compares this text exactly, so a change of format would refuse the keys already
    // given out.
    return std::to_string(link.id) + "." + link.game + "." + Day(link.fromDay) + "." + Day(link.toDay) + "."
        + std::to_string(link.expiresAt);
}

std::optional<std::int64_t> Number(std::string_view text)
{
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that does not fit, so "12x" reads as 12 with end
    // short of the text, and is refused.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

SharedLink MakeLink(SqlConnection& db, SharedLink link)
{
    const auto rows =
        db.Query("INSERT INTO dashboard_links (name, game, from_day, to_day, expires_at, made_by, made_at) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id",
                 {link.name, link.game, link.fromDay, link.toDay, link.expiresAt, link.madeBy, link.madeAt});
    link.id = AsInteger(rows.at(0).at(0));
    return link;
}

std::vector<SharedLink> Links(SqlConnection& db)
{
    std::vector<SharedLink> links;
    for (const SqlRow& row : db.Query("SELECT " + std::string(kColumns) + " FROM dashboard_links ORDER BY id DESC")) {
        links.push_back(LinkOf(row));
    }
    return links;
}

std::optional<SharedLink> RevokeLink(SqlConnection& db, std::int64_t id, std::int64_t now)
{
    std::optional<SharedLink> revoked;
    // One transaction, so that a link is not left revoked with its sessions still there. The IS
    // NULL test lets only the first revocation through and keeps its time.
    InTransaction(db, SqlTransaction::Write, [&] {
        const auto rows = db.Query("UPDATE dashboard_links SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL "
                                   "RETURNING "
                                       + std::string(kColumns),
                                   {now, id});
        if (rows.empty()) return;
        db.Query("DELETE FROM dashboard_sessions WHERE link_id = ?", {id});
        revoked = LinkOf(rows[0]);
    });
    return revoked;
}

std::string LinkKey(const SharedLink& link, std::string_view signingKey)
{
    const std::string terms = Terms(link);
    return terms + "." + HmacBase64(signingKey, terms);
}

std::optional<SharedLink> OpenLink(SqlConnection& db, std::string_view key, std::string_view signingKey,
                                   std::int64_t now)
{
    if (key.size() > 300) return std::nullopt;
    // Base64url has no dots, so the last dot parts the signature from the terms, which have
    // several.
    const auto dot = key.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view terms = key.substr(0, dot);
    // Checked before any query, so a made-up key costs one HMAC and does not reach the database.
    if (!SameText(key.substr(dot + 1), HmacBase64(signingKey, terms))) return std::nullopt;
    // The id is what stands before the first dot.
    const auto id = Number(terms.substr(0, terms.find('.')));
    if (!id) return std::nullopt;
    const auto rows = db.Query("SELECT " + std::string(kColumns) + " FROM dashboard_links WHERE id = ?", {*id});
    if (rows.empty()) return std::nullopt;
    SharedLink link = LinkOf(rows[0]);
    // The stored terms are the link's; a key signed for other terms is no key of it.
    if (Terms(link) != terms || link.revokedAt || now >= link.expiresAt) return std::nullopt;
    return link;
}
