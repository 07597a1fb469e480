/*
 * Makes, lists, finds and revokes the tokens that scripts present. MakeToken returns the secret
 * once and stores just its hash, so FindToken hashes what it is given and looks for that. Reads
 * and revocations share one column list and one row reader. Revoking marks the row and keeps it,
 * so Tokens still lists it.
 */
#include "ScriptTokens.h"

#include "Secrets.h"

namespace {

// TokenOf reads these by position, so a change of order here must be made there too. The hash is
// left out, so no ScriptToken carries it.
constexpr std::string_view kColumns = "id, name, scope, game, expires_at, made_by, made_at, revoked_at";

ScriptToken TokenOf(const SqlRow& row)
{
    ScriptToken token;
    token.id = AsInteger(row[0]);
    token.name = AsText(row[1]).value_or("");
    // A scope text that ParseScope doesn't know reads as Read, the narrower fallback.
    token.scope = ParseScope(AsText(row[2]).value_or("")).value_or(TokenScope::Read);
    token.game = AsText(row[3]);
    if (!IsNull(row[4])) token.expiresAt = AsInteger(row[4]);
    token.madeBy = AsText(row[5]).value_or("");
    token.madeAt = AsInteger(row[6]);
    if (!IsNull(row[7])) token.revokedAt = AsInteger(row[7]);
    return token;
}

std::string Select(std::string_view rest)
{
    // The rest is pasted into the SQL as it stands; values belong in ? parameters.
    return "SELECT " + std::string(kColumns) + " FROM dashboard_tokens " + std::string(rest);
}

}  // namespace

std::string_view ScopeName(TokenScope scope)
{
    return scope == TokenScope::Export ? "export" : "read";
}

std::optional<TokenScope> ParseScope(std::string_view name)
{
    if (name == "read") return TokenScope::Read;
    if (name == "export") return TokenScope::Export;
    return std::nullopt;
}

std::pair<ScriptToken, std::string> MakeToken(SqlConnection& db, ScriptToken token)
{
    std::string secret = std::string(kScriptTokenPrefix) + RandomToken();
    const std::string hash = Sha256Hex(secret);
    const auto rows =
        db.Query("INSERT INTO dashboard_tokens (name, scope, game, token_hash, expires_at, made_by, "
                 "made_at) VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id",
                 {token.name, ScopeName(token.scope), token.game, hash, token.expiresAt, token.madeBy, token.madeAt});
    token.id = AsInteger(rows.at(0).at(0));
    return {std::move(token), std::move(secret)};
}

std::vector<ScriptToken> Tokens(SqlConnection& db)
{
    std::vector<ScriptToken> tokens;
    for (const SqlRow& row : db.Query(Select("ORDER BY id DESC"))) tokens.push_back(TokenOf(row));
    return tokens;
}

std::optional<ScriptToken> FindToken(SqlConnection& db, std::string_view secret, std::int64_t now)
{
    // Text without the prefix or longer than 100 bytes is turned down before any hashing or query.
    if (!secret.starts_with(kScriptTokenPrefix) || secret.size() > 100) return std::nullopt;
    const std::string hash = Sha256Hex(secret);
    // A token ends at its expiry moment: with expires_at 1000 it is found at 999 but not at 1000.
    // A NULL expiry never ends.
    const auto rows = db.Query(
        Select("WHERE token_hash = ? AND revoked_at IS NULL AND (expires_at IS NULL OR expires_at > ?)"), {hash, now});
    if (rows.empty()) return std::nullopt;
    return TokenOf(rows[0]);
}

std::optional<ScriptToken> RevokeToken(SqlConnection& db, std::int64_t id, std::int64_t now)
{
    // The revoked_at condition keeps the first revocation's time; a second call, like an unknown
    // id, changes nothing and returns nullopt.
    const auto rows =
        db.Query("UPDATE dashboard_tokens SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL RETURNING "
                     + std::string(kColumns),
                 {now, id});
    if (rows.empty()) return std::nullopt;
    return TokenOf(rows[0]);
}
