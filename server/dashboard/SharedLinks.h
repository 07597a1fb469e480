#pragma once
// Read-only links for someone outside the studio (a publisher, say): one game, perhaps
// a range of days, until an end, revocable. The link's key names all of that and is
// signed with HMAC-SHA256 under a key of the server's own, so that editing it is
// refused; opening it starts a session of the link (dashboard/Sessions.h), whose every
// answer the server keeps within the link's game and range. Throws DatabaseError.
#include "storage/SqlConnection.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct SharedLink {
    std::int64_t id = 0;
    std::string name;
    std::string game;
    std::optional<std::int64_t> fromDay;
    std::optional<std::int64_t> toDay;
    std::int64_t expiresAt = 0;
    std::string madeBy;
    std::int64_t madeAt = 0;
    std::optional<std::int64_t> revokedAt;
};

// The link made, with its id.
SharedLink MakeLink(SqlConnection& db, SharedLink link);
std::vector<SharedLink> Links(SqlConnection& db);
// The link revoked now, its sessions ended; nothing when there is no such live link.
std::optional<SharedLink> RevokeLink(SqlConnection& db, std::int64_t id, std::int64_t now);

// What /link?key= carries: the link's id, game, range and end, and their signature under
// signingKey.
std::string LinkKey(const SharedLink& link, std::string_view signingKey);
// The live link of a key whose signature holds and whose terms are the stored link's.
std::optional<SharedLink> OpenLink(SqlConnection& db, std::string_view key, std::string_view signingKey,
                                   std::int64_t now);
