#pragma once
// Who may use the dashboard. With a token, every request must carry it: as the password
// of HTTP Basic authentication (any user name; what a browser asks for and then sends on
// its own) or as "Authorization: Bearer TOKEN" (scripts). Without one, anyone who reaches
// the listener may, which the settings allow on loopback only.
#include <stdexcept>
#include <string>
#include <string_view>

// Compares in time that depends on the expected secret's length alone, so that timing
// tells an attacker nothing about how much of a guess was right.
bool SameSecret(std::string_view given, std::string_view expected);

// What an Authorization header presents: the secret of a Bearer token, or the password of
// Basic authentication.
struct Presented {
    enum class Kind { Nothing, Bearer, Basic, Unreadable };
    Kind kind = Kind::Nothing;
    std::string secret;
};
Presented ReadAuthorization(std::string_view authorization);

class DashboardAccess {
public:
    // token: empty for a dashboard without one.
    explicit DashboardAccess(std::string token) : token_(std::move(token)) {}

    bool Allows(std::string_view authorization) const;
    bool NeedsToken() const { return !token_.empty(); }
    // Whether secret is the token (never, without one).
    bool IsToken(std::string_view secret) const { return !token_.empty() && SameSecret(secret, token_); }
    const std::string& Token() const { return token_; }

private:
    std::string token_;
};

// The token as given by the variable or read from the file (a last line end dropped);
// throws std::runtime_error when the file can't be read or the token is too weak.
std::string LoadToken(const std::string& given, const std::string& file);
