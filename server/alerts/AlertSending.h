#pragma once
// A message on its way out, once: a webhook's POST (signed) or a mail over SMTP, through
// libcurl, bounded in time. Only http(s) and smtp(s) are spoken, redirects are not
// followed, certificates and host names are checked.
#include "AlertConfig.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

struct SendOutcome {
    bool sent = false;
    std::string error;  // for the log and the outbox: never a secret
};

// Where the server's checks of certificates start (empty: the system's).
struct SendOptions {
    std::string caFile;
    long timeoutSeconds = 20;
    // Set when the server stops: a transfer under way ends at once (the message stays in
    // the outbox).
    const std::atomic<bool>* stopping = nullptr;
};

// The signature a receiver checks: hex HMAC-SHA256 under the key of "TIMESTAMP.BODY"
// (TIMESTAMP: the X-Tally-Timestamp header, seconds since 1970).
std::string WebhookSignature(const std::string& key, std::int64_t timestamp, const std::string& body);

// POSTs body as JSON with X-Tally-Delivery: id, and when key is given X-Tally-Timestamp and
// X-Tally-Signature: v1=SIGNATURE. Sent when the answer is 2xx.
SendOutcome PostWebhook(const std::string& url, const std::string& body, const std::optional<std::string>& key,
                        std::int64_t id, std::int64_t nowMs, const SendOptions& options);

// Sends a plain-text mail; password: the login's (with receiver.user).
SendOutcome SendMail(const Receiver& receiver, const std::optional<std::string>& password, const std::string& subject,
                     const std::string& text, std::int64_t id, std::int64_t nowMs, const SendOptions& options);

// The URL for the log: scheme and host, no path or query (where chat tools keep their
// secret).
std::string UrlForLog(const std::string& url);
