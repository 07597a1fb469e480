#pragma once
// What a message says: the event as kept in the outbox (JSON), and the forms it takes on
// the way out: a webhook's body in each format, a mail's subject and text.
#include "AlertConfig.h"
#include "AlertState.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

// A rule that fired or resolved.
nlohmann::json AlertEvent(const Rule& rule, const Told& told, std::int64_t nowMs);

// One line for a chat or a mail's subject: "FIRING reports-stopped: no reports for ...".
std::string EventLine(const nlohmann::json& event);
// The whole text: a digest's table, an alert's line with its times.
std::string EventText(const nlohmann::json& event);

// The body a webhook receives; id: the delivery's number (the same on each attempt).
std::string WebhookBody(const nlohmann::json& event, WebhookFormat format, std::int64_t id);
