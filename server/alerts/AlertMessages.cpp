/*
 * Turns a fired or resolved rule into the JSON event that the outbox keeps, and turns such an
 * event, or a digest's, into the text and webhook bodies that go out. The formatters read the
 * event and not the rule, so a later change to the rule leaves a waiting message as it was.
 * EventText builds on EventLine, and WebhookBody on both.
 */
#include "AlertMessages.h"

#include "dashboard/Export.h"

using nlohmann::json;

namespace {

// Discord takes at most 2,000 characters of content.
constexpr std::size_t kDiscordLimit = 2000;

// Invalid UTF-8 is replaced, since dump would otherwise throw on it.
std::string Dump(const json& value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// At most max bytes, cut at a character's start.
std::string Cut(const std::string& text, std::size_t max)
{
    if (text.size() <= max) return text;
    // Three bytes are kept for the dots, so max must be at least 3. With max 10, end starts at 7;
    // if byte 7 continues a character begun at 6, the text keeps 6 bytes and is 9 long in all.
    std::size_t end = max - 3;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end) + "...";
}

// A field that is missing or not a string reads as empty.
std::string Text(const json& event, const char* field)
{
    const auto found = event.find(field);
    return found != event.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

json AlertEvent(const Rule& rule, const Told& told, std::int64_t nowMs)
{
    json event = {{"type", "alert"},
                  {"rule", rule.name},
                  {"kind", KindName(rule.kind)},
                  {"state", told.firing ? "firing" : "resolved"},
                  {"detail", told.detail},
                  {"since", IsoTime(told.since)},
                  {"at", IsoTime(nowMs)}};
    if (rule.kind != RuleKind::Server) event["game"] = rule.game;
    return event;
}

std::string EventLine(const json& event)
{
    if (Text(event, "type") == "digest") {
        const std::string game = Text(event, "game");
        return "Weekly digest" + (game.empty() ? "" : " of " + game) + ", week of " + Text(event, "week");
    }
    const bool firing = Text(event, "state") == "firing";
    return std::string(firing ? "FIRING " : "RESOLVED ") + Text(event, "rule") + ": " + Text(event, "detail");
}

std::string EventText(const json& event)
{
    if (Text(event, "type") == "digest") return EventLine(event) + "\n\n" + Text(event, "text");
    const bool firing = Text(event, "state") == "firing";
    std::string text = EventLine(event) + "\n\n";
    // since is when the state last changed, so for a resolved rule it is the time it resolved.
    text += std::string(firing ? "Firing since " : "Resolved at ") + Text(event, "since") + "\n";
    text += "Rule: " + Text(event, "rule") + " (" + Text(event, "kind") + ")";
    if (event.contains("game")) text += ", game \"" + Text(event, "game") + "\"";
    return text + "\nSaid at " + Text(event, "at") + " by tallyserver.\n";
}

std::string WebhookBody(const json& event, WebhookFormat format, std::int64_t id)
{
    switch (format) {
    case WebhookFormat::Slack: return Dump(json{{"text", Cut(EventText(event), 30000)}});
    case WebhookFormat::Discord: return Dump(json{{"content", Cut(EventText(event), kDiscordLimit)}});
    case WebhookFormat::Json: break;
    }
    json body = event;
    // The digest's table is read from event below, so taking it out of the copy loses nothing.
    body.erase("text");
    body["delivery"] = id;
    body["text"] = EventLine(event);
    if (Text(event, "type") == "digest") body["text"] = EventText(event);
    return Dump(body);
}
