#pragma once
// Failed sign-ins slow the next ones, per name and per address: the first kFreeFailures
// cost nothing, then each further try must wait twice as long as the one before, from a
// second up to a minute for a name (a real person waits no longer than that, whoever
// guesses at their name) and five minutes for an address. A try while waiting is refused
// without looking at its password, so that guessing is useless; failures are forgotten a
// quarter of an hour after the last. Kept in the database, so that every dashboard server
// of it and a restart go by the same counts. Throws DatabaseError.
#include "storage/SqlConnection.h"

#include <cstdint>
#include <string>

constexpr std::int64_t kFreeFailures = 5;

struct ThrottleKeys {
    std::string name;  // the name tried, in lower case
    std::string address;  // the client's address
};

// Milliseconds until a try is looked at; when 0, the try counts as failed until
// EndSignIn says otherwise (so that tries side by side cannot pass the count). The
// caller lets one sign-in at a time begin.
std::int64_t BeginSignIn(SqlConnection& db, const ThrottleKeys& keys, std::int64_t now);
// After a good password the name's failures are forgiven, and the try's own count taken
// back from the address (whose failures stay: one good password must not buy guesses at
// other names).
void EndSignIn(SqlConnection& db, const ThrottleKeys& keys, bool signedIn);

// The wait after this many failures, for a name or an address.
std::int64_t NameWaitMs(std::int64_t failures);
std::int64_t AddressWaitMs(std::int64_t failures);
