/*
 * Reads alert receivers, rules and digests from JSON into structs, checking each field on the way,
 * and writes the structs back as JSON. ReadAlertFile parses the whole file and hands each entry to
 * ParseReceiver, ParseRule or ParseDigest, which lean on small typed field readers. A reader that
 * refuses a value throws AlertConfigError with the field's name, and ReadAlertFile adds the file
 * and the entry. Receivers are read first, because rules and digests may only name receivers
 * already known. The tables of spellings serve both directions, so parsing and writing agree.
 */
#include "AlertConfig.h"

#include "GameName.h"
#include "dashboard/Filter.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

using nlohmann::json;

namespace {

// In bytes, not characters: the limit for Text unless a caller passes its own, as the webhook url
// does with 2000, and for each mail address in to.
constexpr std::size_t kMaxText = 200;
// Bounds both a receiver's mail addresses and the list of receivers that a rule or digest names.
constexpr std::size_t kMaxRecipients = 20;

// A field that is absent and one given as null look the same to callers: both come back as a null
// value. The reference points into object or at the static null, so it must not outlive object.
const json& Field(const json& object, const char* name)
{
    static const json missing;
    const auto found = object.find(name);
    return found == object.end() ? missing : *found;
}

// Required refuses only an absent or null field; an empty string passes, which is why ParseRule
// tests a surge's text for it separately.
std::string Text(const json& object, const char* name, bool required, std::size_t max = kMaxText)
{
    const json& value = Field(object, name);
    if (value.is_null()) {
        if (required) throw AlertConfigError(std::string(name) + " is missing");
        return {};
    }
    // The type is tested first, because get<std::string> on another type throws the JSON library's
    // own exception, which ReadAlertFile would report as a file that is no JSON.
    if (!value.is_string() || value.get<std::string>().size() > max || !IsPlainText(value.get<std::string>())) {
        throw AlertConfigError(std::string(name) + " expects a text of at most " + std::to_string(max) + " bytes");
    }
    return value.get<std::string>();
}

// An optional name that is absent comes back empty, and ParseReceiver takes that to mean that no
// secret is named.
std::string Name(const json& object, const char* field, bool required)
{
    const std::string name = Text(object, field, required);
    if (!name.empty() && !IsAlertName(name)) {
        throw AlertConfigError(std::string(field) + " expects 1 to 64 of a-z, 0-9, - and _, not \"" + name + "\"");
    }
    return name;
}

// Both bounds are included, and whole numbers are taken too. Nothing is returned for an absent
// field, so the caller can tell it from a given 0.
std::optional<double> Number(const json& object, const char* name, double min, double max)
{
    const json& value = Field(object, name);
    if (value.is_null()) return std::nullopt;
    if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() < min
        || value.get<double>() > max) {
        // dump writes the bounds in their short form, 1.01 rather than the 1.010000 of
        // std::to_string.
        throw AlertConfigError(std::string(name) + " expects a number from " + json(min).dump() + " to "
                               + json(max).dump());
    }
    return value.get<double>();
}

// A number written with a fraction is refused even if it is whole, such as 3.0. An unsigned value
// too large for int64 turns negative in the conversion and so falls below the minimum, which is 0
// or 1 for the callers here.
std::optional<std::int64_t> Whole(const json& object, const char* name, std::int64_t min, std::int64_t max)
{
    const json& value = Field(object, name);
    if (value.is_null()) return std::nullopt;
    if (!value.is_number_integer() || value.get<std::int64_t>() < min || value.get<std::int64_t>() > max) {
        throw AlertConfigError(std::string(name) + " expects a whole number from " + std::to_string(min) + " to "
                               + std::to_string(max));
    }
    return value.get<std::int64_t>();
}

std::int64_t RequiredWhole(const json& object, const char* name, std::int64_t min, std::int64_t max)
{
    const auto value = Whole(object, name, min, max);
    if (!value) throw AlertConfigError(std::string(name) + " is missing");
    return *value;
}

// Looks the field's text up in a table of spellings. The fallback covers an absent field only: a
// wrong spelling or type is refused even where there is a default. Without a fallback the field is
// required.
template <class T> T Choice(const json& object, const char* name, const std::vector<std::pair<const char*, T>>& choices,
                            std::optional<T> otherwise)
{
    const json& value = Field(object, name);
    if (value.is_null() && otherwise) return *otherwise;
    std::string list;
    for (const auto& [text, choice] : choices) {
        if (value.is_string() && value.get<std::string>() == text) return choice;
        // Collected while searching and used only when nothing matched, so the refusal lists the
        // choices in the table's order.
        list += (list.empty() ? "" : ", ") + std::string(text);
    }
    throw AlertConfigError(std::string(name) + " expects one of " + list);
}

// Reads a list of receiver names, keeping their order. An absent list is let through only when it
// is not required; an empty one is refused either way.
std::vector<std::string> Names(const json& object, const char* name, bool required)
{
    const json& value = Field(object, name);
    if (value.is_null() && !required) return {};
    // The limit counts the entries as written, before repeats are dropped: 21 copies of one name
    // are refused.
    if (!value.is_array() || value.empty() || value.size() > kMaxRecipients) {
        throw AlertConfigError(std::string(name) + " expects a list of 1 to " + std::to_string(kMaxRecipients)
                               + " names");
    }
    std::vector<std::string> names;
    for (const json& item : value) {
        if (!item.is_string() || !IsAlertName(item.get<std::string>())) {
            throw AlertConfigError(std::string(name) + " expects names of 1 to 64 of a-z, 0-9, - and _");
        }
        // A name given twice is kept once, so a receiver appears once in the result.
        if (std::find(names.begin(), names.end(), item.get<std::string>()) == names.end())
            names.push_back(item.get<std::string>());
    }
    return names;
}

// Only the fields a kind knows: a misspelt one would otherwise be ignored in silence.
void OnlyFields(const json& object, std::initializer_list<const char*> known)
{
    if (!object.is_object()) throw AlertConfigError("expects a JSON object");
    for (const auto& [key, value] : object.items()) {
        if (std::find_if(known.begin(), known.end(), [&key = key](const char* k) { return key == k; }) == known.end()) {
            throw AlertConfigError("unknown field \"" + key + "\"");
        }
    }
}

// A check of form, not of existence: exactly one @ with something on both sides. "a@b" passes;
// "@b" fails as the @ is at 0, and "a@" because nothing follows it. The refused characters have a
// meaning of their own in a mail header, where a comma, for one, separates addresses.
bool IsMailAddress(const std::string& address)
{
    const auto at = address.find('@');
    return at != std::string::npos && at > 0 && at + 1 < address.size()
        && address.find('@', at + 1) == std::string::npos && std::none_of(address.begin(), address.end(), [](char c) {
               return c == '<' || c == '>' || c == ',' || c == ' ' || c == '"';
           });
}

// The spellings used in the JSON. Choice reads these tables and NameOf writes from them, so
// changing a text here also stops files with the old one from being accepted.
const std::vector<std::pair<const char*, RuleKind>> kKinds = {{"silence", RuleKind::Silence},
                                                              {"message_surge", RuleKind::MessageSurge},
                                                              {"version_worse", RuleKind::VersionWorse},
                                                              {"server", RuleKind::Server}};
const std::vector<std::pair<const char*, ServerCheck>> kChecks = {{"ingest_refusing", ServerCheck::IngestRefusing},
                                                                  {"disk_free", ServerCheck::DiskFree},
                                                                  {"rollups_behind", ServerCheck::RollupsBehind}};
const std::vector<std::pair<const char*, TextMatch>> kMatches = {
    {"exact", TextMatch::Exact}, {"prefix", TextMatch::Prefix}, {"contains", TextMatch::Contains}};
const std::vector<std::pair<const char*, WebhookFormat>> kFormats = {
    {"json", WebhookFormat::Json}, {"slack", WebhookFormat::Slack}, {"discord", WebhookFormat::Discord}};
const std::vector<std::pair<const char*, MailTls>> kTls = {
    {"starttls", MailTls::StartTls}, {"tls", MailTls::Tls}, {"none", MailTls::None}};
// Monday comes first because a digest's weekday is the index plus 1: monday 1, sunday 7.
const char* const kWeekdays[] = {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};

// An enumerator without an entry in its table yields an empty text, which Choice would refuse when
// read back; a new one therefore needs its line in the table.
template <class T> const char* NameOf(const std::vector<std::pair<const char*, T>>& choices, T value)
{
    for (const auto& [text, choice] : choices) {
        if (choice == value) return text;
    }
    return "";
}

// 10080 minutes, the longest span a rule's minutes or period_minutes may give.
constexpr std::int64_t kWeekMinutes = 7 * 24 * 60;

}  // namespace

// Compares plain ASCII ranges, so the locale has no say and capitals are refused. Dots and slashes
// are refused too, so a secret's name such as "../key" cannot pass as a path.
bool IsAlertName(const std::string& name)
{
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::string KindName(RuleKind kind)
{
    return NameOf(kKinds, kind);
}

Receiver ParseReceiver(const json& value)
{
    if (!value.is_object()) throw AlertConfigError("a receiver expects a JSON object");
    Receiver receiver;
    // Name and kind are read before OnlyFields, since the kind decides which fields are allowed.
    receiver.name = Name(value, "name", true);
    const std::string kind = Text(value, "kind", true);
    if (kind == "webhook") {
        OnlyFields(value, {"name", "kind", "url", "url_secret", "key_secret", "format"});
        receiver.url = Text(value, "url", false, 2000);
        receiver.urlSecret = Name(value, "url_secret", false);
        // Equal means both given or both empty; exactly one of the two must be there.
        if (receiver.url.empty() == receiver.urlSecret.empty()) {
            throw AlertConfigError("a webhook expects url or url_secret (the name of a secret file holding the URL)");
        }
        if (!receiver.url.empty() && !receiver.url.starts_with("https://") && !receiver.url.starts_with("http://")) {
            throw AlertConfigError("url expects an http:// or https:// address");
        }
        receiver.keySecret = Name(value, "key_secret", false);
        receiver.format = Choice<WebhookFormat>(value, "format", kFormats, WebhookFormat::Json);
    } else if (kind == "email") {
        OnlyFields(value, {"name", "kind", "host", "port", "tls", "user", "password_secret", "from", "to"});
        // Only this branch sets the flag; a webhook keeps the default of Receiver. ToJson picks
        // the fields to write by it.
        receiver.webhook = false;
        receiver.host = Text(value, "host", true);
        receiver.tls = Choice<MailTls>(value, "tls", kTls, MailTls::StartTls);
        // tls is read before port because the default depends on it: 465, where TLS starts with
        // the connection, else 587, the submission port. The range check makes the cast to
        // unsigned short lossless.
        receiver.port = static_cast<unsigned short>(
            Whole(value, "port", 1, 65535).value_or(receiver.tls == MailTls::Tls ? 465 : 587));
        receiver.user = Text(value, "user", false);
        receiver.passwordSecret = Name(value, "password_secret", false);
        // Both or neither: a login without a password, or a password without a login, is refused.
        if (receiver.user.empty() != receiver.passwordSecret.empty()) {
            throw AlertConfigError("user and password_secret go together");
        }
        if (receiver.tls == MailTls::None) {
            boost::system::error_code error;
            const auto address = boost::asio::ip::make_address(receiver.host, error);
            if (error || !address.is_loopback() || !receiver.user.empty()) {
                throw AlertConfigError("tls none is for a relay on this machine (a loopback address, no login): "
                                       "anything else would send mail and passwords in the clear");
            }
        }
        receiver.from = Text(value, "from", true);
        if (!IsMailAddress(receiver.from)) throw AlertConfigError("from expects a mail address");
        const json& to = Field(value, "to");
        if (!to.is_array() || to.empty() || to.size() > kMaxRecipients) {
            throw AlertConfigError("to expects a list of 1 to " + std::to_string(kMaxRecipients) + " mail addresses");
        }
        for (const json& address : to) {
            // Text cannot read list entries, so its checks of type, length and plain text are
            // repeated here.
            if (!address.is_string() || address.get<std::string>().size() > kMaxText
                || !IsPlainText(address.get<std::string>()) || !IsMailAddress(address.get<std::string>())) {
                throw AlertConfigError("to expects mail addresses");
            }
            receiver.to.push_back(address.get<std::string>());
        }
    } else {
        throw AlertConfigError("kind expects webhook or email");
    }
    return receiver;
}

Rule ParseRule(const json& value)
{
    if (!value.is_object()) throw AlertConfigError("a rule expects a JSON object");
    Rule rule;
    // Read first, as it decides which fields the rule may have. With no fallback, a missing kind
    // is refused with the list of kinds.
    rule.kind = Choice<RuleKind>(value, "kind", kKinds, std::nullopt);
    switch (rule.kind) {
    case RuleKind::Silence:
        OnlyFields(value, {"name", "kind", "game", "receivers", "period_minutes", "minutes", "at_least"});
        rule.minutes = RequiredWhole(value, "minutes", 1, kWeekMinutes);
        rule.atLeast = Whole(value, "at_least", 1, 1'000'000'000).value_or(1);
        break;
    case RuleKind::MessageSurge:
        OnlyFields(
            value,
            {"name", "kind", "game", "receivers", "period_minutes", "text", "match", "above", "times", "at_least"});
        rule.text = Text(value, "text", true);
        if (rule.text.empty()) throw AlertConfigError("text expects a message text");
        rule.match = Choice<TextMatch>(value, "match", kMatches, TextMatch::Exact);
        // Left optional rather than defaulted, because 0 is a threshold of its own and must differ
        // from one not given.
        rule.above = Whole(value, "above", 0, 1'000'000'000);
        rule.times = Number(value, "times", 1.01, 1'000'000);
        if (!rule.above && !rule.times) throw AlertConfigError("a message surge expects above, times or both");
        rule.atLeast = Whole(value, "at_least", 1, 1'000'000'000).value_or(10);
        break;
    case RuleKind::VersionWorse:
        OnlyFields(value, {"name", "kind", "game", "receivers", "period_minutes", "machines", "points"});
        rule.machines = RequiredWhole(value, "machines", 1, 1'000'000'000);
        // The smallest points accepted is 0.1, so 0 can stand for an absent field in the next
        // test.
        rule.points = Number(value, "points", 0.1, 100).value_or(0);
        if (rule.points == 0) throw AlertConfigError("points is missing");
        break;
    case RuleKind::Server:
        OnlyFields(value, {"name", "kind", "receivers", "period_minutes", "check", "minutes", "below_mb"});
        rule.check = Choice<ServerCheck>(value, "check", kChecks, std::nullopt);
        if (rule.check == ServerCheck::DiskFree) {
            rule.belowMb = RequiredWhole(value, "below_mb", 1, 1'000'000'000);
        } else {
            rule.minutes = RequiredWhole(value, "minutes", 1, kWeekMinutes);
        }
        break;
    }
    rule.name = Name(value, "name", true);
    // A server rule has no game: OnlyFields has already refused the field for that kind. For the
    // other kinds an absent game stays empty and skips the check of its name.
    if (rule.kind != RuleKind::Server) {
        rule.game = Text(value, "game", false);
        if (!rule.game.empty() && !IsGameName(rule.game)) throw AlertConfigError("game expects a game's name");
    }
    rule.receivers = Names(value, "receivers", true);
    rule.periodMinutes = Whole(value, "period_minutes", 1, kWeekMinutes).value_or(30);
    return rule;
}

// Without a weekday or an hour the digest keeps the default day of Digest and takes hour 8.
Digest ParseDigest(const json& value)
{
    OnlyFields(value, {"game", "weekday", "hour", "receivers"});
    Digest digest;
    digest.game = Text(value, "game", false);
    if (!digest.game.empty() && !IsGameName(digest.game)) throw AlertConfigError("game expects a game's name");
    const json& weekday = Field(value, "weekday");
    if (!weekday.is_null()) {
        // A weekday that is no string matches no entry and ends in the same refusal as a misspelt
        // one. "wednesday" is found at index 2 and becomes 3.
        const auto found = std::find_if(std::begin(kWeekdays), std::end(kWeekdays), [&](const char* day) {
            return weekday.is_string() && weekday.get<std::string>() == day;
        });
        if (found == std::end(kWeekdays)) throw AlertConfigError("weekday expects monday ... sunday");
        digest.weekday = static_cast<int>(found - std::begin(kWeekdays)) + 1;
    }
    digest.hour = static_cast<int>(Whole(value, "hour", 0, 23).value_or(8));
    digest.receivers = Names(value, "receivers", true);
    return digest;
}

// Writes the form that ParseReceiver reads. Secrets appear by the name of their file, not by
// content, while a url given directly is written whole. Defaults that parsing filled in, such as
// port and tls, are written out.
json ToJson(const Receiver& receiver)
{
    // The JSON library makes an object of a braced list whose elements are all pairs starting with
    // a string.
    json value = {{"name", receiver.name}, {"kind", receiver.webhook ? "webhook" : "email"}};
    if (receiver.webhook) {
        if (!receiver.url.empty()) value["url"] = receiver.url;
        if (!receiver.urlSecret.empty()) value["url_secret"] = receiver.urlSecret;
        if (!receiver.keySecret.empty()) value["key_secret"] = receiver.keySecret;
        value["format"] = NameOf(kFormats, receiver.format);
    } else {
        value["host"] = receiver.host;
        value["port"] = receiver.port;
        value["tls"] = NameOf(kTls, receiver.tls);
        if (!receiver.user.empty()) {
            value["user"] = receiver.user;
            value["password_secret"] = receiver.passwordSecret;
        }
        value["from"] = receiver.from;
        value["to"] = receiver.to;
    }
    return value;
}

json ToJson(const Rule& rule)
{
    json value = {{"name", rule.name}, {"kind", KindName(rule.kind)}};
    // ParseRule refuses a game on a server rule, so none is written for that kind.
    if (rule.kind != RuleKind::Server) value["game"] = rule.game;
    switch (rule.kind) {
    case RuleKind::Silence:
        value["minutes"] = rule.minutes;
        value["at_least"] = rule.atLeast;
        break;
    case RuleKind::MessageSurge:
        value["text"] = rule.text;
        value["match"] = NameOf(kMatches, rule.match);
        // Only the thresholds that were set are written, so that reading the rule back does not
        // add one.
        if (rule.above) value["above"] = *rule.above;
        if (rule.times) value["times"] = *rule.times;
        value["at_least"] = rule.atLeast;
        break;
    case RuleKind::VersionWorse:
        value["machines"] = rule.machines;
        value["points"] = rule.points;
        break;
    case RuleKind::Server:
        value["check"] = NameOf(kChecks, rule.check);
        if (rule.check == ServerCheck::DiskFree) {
            value["below_mb"] = rule.belowMb;
        } else {
            value["minutes"] = rule.minutes;
        }
        break;
    }
    value["receivers"] = rule.receivers;
    value["period_minutes"] = rule.periodMinutes;
    return value;
}

json ToJson(const Digest& digest)
{
    return {{"game", digest.game},
            {"weekday", kWeekdays[digest.weekday - 1]},
            {"hour", digest.hour},
            {"receivers", digest.receivers}};
}

// Compares bytes, so case counts. With the rule text "Timeout", the message "Timeout after 5 s"
// matches as prefix and contains but not as exact. An empty rule text would match every message in
// those two modes; ParseRule refuses it.
bool Matches(const Rule& rule, const std::string& text)
{
    switch (rule.match) {
    case TextMatch::Exact: return text == rule.text;
    case TextMatch::Prefix: return text.starts_with(rule.text);
    case TextMatch::Contains: return text.find(rule.text) != std::string::npos;
    }
    return false;
}

// Stops at the first fault and returns nothing partial: either every entry passed or
// AlertConfigError is thrown.
AlertFile ReadAlertFile(const std::string& path)
{
    std::ifstream in(path);
    if (!in) throw AlertConfigError("cannot read the alerts file " + path);
    std::stringstream content;
    // An empty file gives an empty text, which the parser refuses, so it is reported as no JSON
    // rather than taken as a file without alerts.
    content << in.rdbuf();
    AlertFile file;
    // Set before an entry is parsed, from the number already accepted, so it counts from 0: a
    // fault in the second receiver reads "receivers[1]: ".
    std::string where;
    try {
        const json parsed = json::parse(content.str());
        OnlyFields(parsed, {"receivers", "rules", "digests"});
        // One set for each kind of entry, so a rule may share its name with a receiver but not
        // with another rule.
        std::set<std::string> receivers;
        std::set<std::string> rules;
        std::set<std::string> games;
        auto listOf = [&parsed](const char* part) {
            const json& list = Field(parsed, part);
            if (!list.is_null() && !list.is_array()) throw AlertConfigError(std::string(part) + " expects a list");
            // Returns a copy, and an empty list for an absent part, so a file may leave out any of
            // the three.
            return list.is_null() ? json::array() : list;
        };
        // This loop has to come first, as the later ones check names against the set it fills. The
        // order of the parts within the file does not matter, since it is already parsed whole.
        for (const json& item : listOf("receivers")) {
            where = "receivers[" + std::to_string(file.receivers.size()) + "]: ";
            file.receivers.push_back(ParseReceiver(item));
            if (!receivers.insert(file.receivers.back().name).second) throw AlertConfigError("the name is taken");
        }
        auto knownReceivers = [&receivers](const std::vector<std::string>& names) {
            for (const std::string& name : names) {
                if (!receivers.contains(name)) throw AlertConfigError("no receiver is named \"" + name + "\"");
            }
        };
        for (const json& item : listOf("rules")) {
            where = "rules[" + std::to_string(file.rules.size()) + "]: ";
            file.rules.push_back(ParseRule(item));
            if (!rules.insert(file.rules.back().name).second) throw AlertConfigError("the name is taken");
            knownReceivers(file.rules.back().receivers);
        }
        for (const json& item : listOf("digests")) {
            where = "digests[" + std::to_string(file.digests.size()) + "]: ";
            file.digests.push_back(ParseDigest(item));
            // One digest for each game; two entries without a game share the empty name, so the
            // second is refused.
            if (!games.insert(file.digests.back().game).second) throw AlertConfigError("the game has a digest");
            knownReceivers(file.digests.back().receivers);
        }
    } catch (const json::exception& error) {
        throw AlertConfigError("the alerts file " + path + " is no JSON: " + error.what());
    } catch (const AlertConfigError& error) {
        throw AlertConfigError("the alerts file " + path + ", " + where + error.what());
    }
    return file;
}
