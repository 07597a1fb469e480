#pragma once
// Tokens for scripts: named, scoped to reading or also exporting (and perhaps to one
// game), revocable, with an optional end. The token is shown once, when made; the
// database keeps a SHA-256 of it. Throws DatabaseError.
#include "storage/SqlConnection.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class TokenScope { Read, Export };

std::string_view ScopeName(TokenScope scope);
std::optional<TokenScope> ParseScope(std::string_view name);

struct ScriptToken {
    std::int64_t id = 0;
    std::string name;
    TokenScope scope = TokenScope::Read;
    std::optional<std::string> game;  // nothing: every game
    std::optional<std::int64_t> expiresAt;
    std::string madeBy;
    std::int64_t madeAt = 0;
    std::optional<std::int64_t> revokedAt;
};

// Script tokens start with this, the dashboard's own token never does.
constexpr std::string_view kScriptTokenPrefix = "tly_";

// The token and its secret (shown once).
std::pair<ScriptToken, std::string> MakeToken(SqlConnection& db, ScriptToken token);
std::vector<ScriptToken> Tokens(SqlConnection& db);
// The live token with this secret.
std::optional<ScriptToken> FindToken(SqlConnection& db, std::string_view secret, std::int64_t now);
// The token revoked now; nothing when there is no such live token.
std::optional<ScriptToken> RevokeToken(SqlConnection& db, std::int64_t id, std::int64_t now);
