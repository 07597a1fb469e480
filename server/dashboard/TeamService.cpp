/*
 * Answers the dashboard's routes for signing in and out, people, script tokens, shared links, the
 * audit log and single machines' data. Handlers that need the database copy what they use from the
 * request into a work closure; OnTeam runs it on a worker and turns what it throws into an answer.
 * Inside the closure, small readers check the JSON body field by field and throw TeamError at the
 * first bad one, and changes are entered in the audit log before the answer is returned. Links and
 * machine routes also depend on the machine key, which is loaded on first use and shared under a
 * mutex. The route handlers hold a pointer to the service, so it must outlive them.
 */
#include "TeamService.h"

#include "AuditLog.h"
#include "Clock.h"
#include "Export.h"
#include "Filter.h"
#include "Gate.h"
#include "GameName.h"
#include "JsonAnswer.h"
#include "Log.h"
#include "People.h"
#include "ScriptTokens.h"
#include "Sessions.h"
#include "SharedLinks.h"
#include "SignInThrottle.h"
#include "privacy/MachineForget.h"

#include <algorithm>

using nlohmann::json;

namespace {

// A change's JSON body is small: names, a password, a few choices.
constexpr std::size_t kMaxTeamBody = 16 * 1024;
// The largest "days" a request may give for a link and for a token. DaysIn refuses a larger number
// with 400 rather than shortening it.
constexpr std::int64_t kLongestLinkDays = 366;
constexpr std::int64_t kLongestTokenDays = 3660;
// The text LinkSigningKey feeds to the machine key. Changing even one character gives another
// signing key, so link keys already handed out would no longer match.
constexpr std::string_view kLinkKeyPurpose = "tallyserver dashboard: the key that signs shared links";

using Work = std::function<HttpResponse(SqlConnection&)>;

// The answer a team worker makes; 503 while the database fails, a TeamError's status
// with its text, 500 for anything else.
asio::awaitable<HttpResponse> OnTeam(QueryWorkers& team, Work work)
{
    // The work is moved in and owns copies of what it needs, so it does not lean on the handler's
    // locals while this coroutine is suspended.
    auto running = OnWorker<HttpResponse>(team, std::move(work));
    HttpResponse response;
    // C++ takes the first handler that matches, so the one for std::exception has to stay last:
    // placed earlier, it would catch every type derived from it and turn 503s and 400s into 500s.
    try {
        response = co_await std::move(running);
    } catch (const DatabaseError&) {
        response = JsonError(503, "the database is unavailable; try again");
        response.headers.emplace_back("Retry-After", "10");
    } catch (const TeamError& error) {
        response = JsonError(error.Status(), error.what());
    } catch (const std::exception& error) {
        // The exception's own text goes to the log only; the caller gets a fixed sentence, since
        // an unexpected error may quote internals. A TeamError's text, in contrast, is written for
        // the caller and is passed on.
        LogLine(LogLevel::Error, std::string("dashboard: ") + error.what());
        response = JsonError(500, "the answer could not be made");
    }
    // Reached after success and after each handled failure alike, so error answers carry the page
    // headers too. Handlers that answer without OnTeam must call this themselves, as /api/me and
    // the 409 refusals do.
    AddPageHeaders(response);
    co_return response;
}

// Builds one route for one method. A GET route also takes HEAD; a POST route is held to
// kMaxTeamBody, while others keep the limit HttpRoute starts with.
HttpRoute Route(std::string path, http::verb method, std::function<asio::awaitable<HttpResponse>(HttpRequest&)> handle)
{
    HttpRoute route;
    route.path = std::move(path);
    route.methods = method == http::verb::get ? std::vector{http::verb::get, http::verb::head} : std::vector{method};
    if (method == http::verb::post) route.maxBody = kMaxTeamBody;
    route.handle = std::move(handle);
    return route;
}

// The request's JSON object; throws TeamError (400).
json BodyOf(const std::string& text)
{
    // With exceptions turned off, a text that does not parse yields a discarded value, which is
    // not an object. An empty body, broken JSON and valid JSON such as [1] therefore all end in
    // the same 400.
    json body = json::parse(text, nullptr, false);
    if (!body.is_object()) throw TeamError("expects a JSON object", 400);
    return body;
}

// Reads a required text. The limit counts bytes, not letters, so a name in a non-Latin script
// reaches 64 sooner than 64 letters. An empty text passes: callers that need something in it, such
// as those for token and link names, check that themselves.
std::string Text(const json& body, const char* name, std::size_t longest = 200)
{
    const auto found = body.find(name);
    if (found == body.end() || !found->is_string()) throw TeamError(std::string(name) + " expects a text", 400);
    std::string text = found->get<std::string>();
    if (text.size() > longest || !IsPlainText(text)) {
        throw TeamError(std::string(name) + " expects a text of at most " + std::to_string(longest) + " bytes", 400);
    }
    return text;
}

// Tells "not given" from "given": a missing field and a null both return nothing, an empty text
// returns as an empty text, and a value of another type, such as 5, is refused by Text with 400.
std::optional<std::string> OptionalText(const json& body, const char* name, std::size_t longest = 200)
{
    if (!body.contains(name) || body[name].is_null()) return std::nullopt;
    return Text(body, name, longest);
}

// PersonName is applied before the rule is checked, and its result is what gets returned. Sign-in
// passes its name through PersonName as well, so both look people up by the same form.
std::string NameIn(const json& body)
{
    const std::string name = PersonName(Text(body, "name", 64));
    if (!IsPersonName(name)) throw TeamError(kPersonNameRule, 400);
    return name;
}

Role RoleIn(const json& body)
{
    const auto role = ParseRole(Text(body, "role", 20));
    if (!role) throw TeamError("role expects viewer, analyst or admin", 400);
    return *role;
}

// For setting a password, not for signing in: both length limits apply here. It does not go
// through Text, so IsPlainText is not asked of a password, and the refusal never repeats what was
// given.
std::string PasswordIn(const json& body)
{
    const auto found = body.find("password");
    if (found == body.end() || !found->is_string()) throw TeamError("password expects a text", 400);
    std::string password = found->get<std::string>();
    if (password.size() < kMinPasswordLength || password.size() > kMaxPasswordLength) {
        throw TeamError("a password is " + std::to_string(kMinPasswordLength) + " to "
                            + std::to_string(kMaxPasswordLength) + " characters long",
                        400);
    }
    return password;
}

// Takes a JSON integer only: 7 passes, while 7.5 and "7" are refused with 400. Whether a row has
// that id is left to the call that uses it.
std::int64_t IdIn(const json& body)
{
    const auto found = body.find("id");
    if (found == body.end() || !found->is_number_integer()) throw TeamError("id expects a number", 400);
    return found->get<std::int64_t>();
}

// A missing field or null gives the fallback, which is not held to the range; a number that is
// given must lie from 1 to longest. So with a fallback of 0, a result of 0 can only mean that no
// days were given: a request that says 0 is refused.
std::int64_t DaysIn(const json& body, const char* name, std::int64_t fallback, std::int64_t longest)
{
    const auto found = body.find(name);
    if (found == body.end() || found->is_null()) return fallback;
    if (!found->is_number_integer() || found->get<std::int64_t>() < 1 || found->get<std::int64_t>() > longest) {
        throw TeamError(std::string(name) + " expects a number of days from 1 to " + std::to_string(longest), 400);
    }
    return found->get<std::int64_t>();
}

// A missing field, null and an empty text all mean an open end, so a form may send its date box
// blank. The limit of 10 bytes is the length of a date such as 2024-05-01; a longer text is
// refused before ParseDay sees it.
std::optional<std::int64_t> DayIn(const json& body, const char* name)
{
    const auto text = OptionalText(body, name, 10);
    if (!text || text->empty()) return std::nullopt;
    const auto day = ParseDay(*text);
    if (!day) throw TeamError(std::string(name) + " expects a date such as 2024-05-01", 400);
    return day;
}

// The field itself is required, but it may be empty: an empty game stands for the plain path and
// skips the name check.
std::string GameIn(const json& body)
{
    const std::string game = Text(body, "game", 64);
    if (!game.empty() && !IsGameName(game))
        throw TeamError("game expects a game's name, or nothing for the plain path", 400);
    return game;
}

// Keeps the field in the answer with null when there is no time, so a reader finds the same fields
// in each object. DayOrNull does the same for days.
json TimeOrNull(const std::optional<std::int64_t>& ms)
{
    return ms ? json(IsoTime(*ms)) : json(nullptr);
}

json DayOrNull(const std::optional<std::int64_t>& day)
{
    return day ? json(DayText(*day)) : json(nullptr);
}

// Words a link's days for the audit log. With neither end it says "every day"; with only a first
// day it ends in "to today"; with only a last day it begins with "the first day to".
std::string RangeText(const std::optional<std::int64_t>& from, const std::optional<std::int64_t>& to)
{
    if (!from && !to) return "every day";
    return (from ? DayText(*from) : std::string("the first day")) + " to " + (to ? DayText(*to) : std::string("today"));
}

HttpResponse Ok(const json& body)
{
    return JsonResponse(200, Dump(body));
}

// Copies chosen fields instead of the whole person, which keeps the password hash out of the
// answers. A field added to Person does not show up here by itself.
json PersonJson(const Person& person)
{
    return {{"name", person.name},
            {"role", RoleName(person.role)},
            {"made", IsoTime(person.madeAt)},
            {"changed", IsoTime(person.changedAt)}};
}

// Has no field for the token's secret, so listing and revoking cannot show it. A null game means
// that none was set, while an empty one means the plain path.
json TokenJson(const ScriptToken& token)
{
    return {{"id", token.id},
            {"name", token.name},
            {"scope", ScopeName(token.scope)},
            {"game", token.game ? json(*token.game) : json(nullptr)},
            {"expires", TimeOrNull(token.expiresAt)},
            {"made_by", token.madeBy},
            {"made", IsoTime(token.madeAt)},
            {"revoked", TimeOrNull(token.revokedAt)}};
}

// The path is worked out from the link and the signing key each time, so the list can show a
// link's address again after it was made. Whoever reads this answer can open the link with it.
json LinkJson(const SharedLink& link, const std::string& signingKey)
{
    return {{"id", link.id},
            {"name", link.name},
            {"game", link.game},
            {"from", DayOrNull(link.fromDay)},
            {"to", DayOrNull(link.toDay)},
            {"expires", IsoTime(link.expiresAt)},
            {"made_by", link.madeBy},
            {"made", IsoTime(link.madeAt)},
            {"revoked", TimeOrNull(link.revokedAt)},
            {"path", "/link?key=" + LinkKey(link, signingKey)}};
}

// A file the answer sends, written by a worker.
HttpResponse FileAnswer(std::shared_ptr<BodyFile> file, const std::string& type, const std::string& name)
{
    HttpResponse response;
    response.bodyFile = std::move(file);
    response.contentType = type;
    response.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + "\"");
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

// The keyed ids a request names: {"md5": the plug-in's hash} or {"message": a text only
// that machine sent}, or {"machine": a keyed id the page was shown}.
std::vector<std::string> MachinesNamed(SqlConnection& db, const json& body, const MachineKey& key)
{
    // Keyed ids made with another key would match no row, and a lookup would wrongly report a
    // machine without data. The stored check value is therefore compared before any id is made or
    // used; a database with no key_state row is refused as well.
    const auto check = db.Query("SELECT check_value FROM key_state");
    if (check.empty() || !key.Matches(AsText(check[0][0]).value_or(""))) {
        throw TeamError("this database was not keyed with this server's machine key", 409);
    }
    // The fields are tried in a fixed order: machine, then md5, then message. If a request gives
    // several, the first one found decides and the rest are not read.
    if (const auto machine = OptionalText(body, "machine", 64)) {
        if (!IsKeyedId(*machine)) throw TeamError("machine expects a keyed id (64 hex digits)", 400);
        return {*machine};
    }
    if (const auto md5 = OptionalText(body, "md5", 32)) {
        if (!IsMd5Hex(*md5)) throw TeamError("md5 expects the plug-in's hash, 32 hex digits", 400);
        // A keyed id depends on the exact bytes, so AB12 and ab12 would give two different ids.
        // Lowering the case first makes both spellings name one machine.
        std::string lower = *md5;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        return {key.KeyedId(lower)};
    }
    // The last way, so message is required here, and a body with none of the three fields gets its
    // 400 from this line. The message must match in full; reports without a machine hash are
    // passed over, and the list may hold no, one or many ids.
    const std::string message = Text(body, "message", 1000);
    std::vector<std::string> ids;
    for (const SqlRow& row :
         db.Query("SELECT DISTINCT machine_hash FROM reports WHERE message = ? AND machine_hash IS NOT NULL ORDER BY 1",
                  {message})) {
        ids.push_back(AsText(row[0]).value_or(""));
    }
    return ids;
}

// Insists on exactly one machine before anything is shown, exported or erased: no match is 404,
// and two or more are 409 with their number. Only a message can end either way, since an id or an
// md5 always yields one entry, even for a machine that has no reports.
std::string OneMachine(SqlConnection& db, const json& body, const MachineKey& key)
{
    const auto machines = MachinesNamed(db, body, key);
    if (machines.empty()) throw TeamError("no report has that message", 404);
    if (machines.size() > 1) {
        throw TeamError(std::to_string(machines.size())
                            + " machines sent that message: name the machine by a text that only it sent",
                        409);
    }
    return machines.front();
}

}  // namespace

// Fills in who, from where and when, taking the time of this call. The machine is left unset: an
// action that should record it sets entry.machine afterwards, as the machine export does.
AuditEntry AuditOf(const Caller& caller, std::string action, std::string subject, std::string detail)
{
    AuditEntry entry;
    entry.at = NowMillis();
    entry.actor = caller.Actor();
    entry.address = caller.address;
    entry.action = std::move(action);
    entry.subject = std::move(subject);
    entry.detail = std::move(detail);
    return entry;
}

TeamService::TeamService(QueryWorkers& team, std::string keyFile, PasswordCost cost)
    : team_(team), keyFile_(std::move(keyFile)), cost_(cost)
{}

// Returns the machine key, or null while there is none. The lock covers the loading too, so two
// requests at once do not both read the file; the shared pointer lets a worker go on using the key
// after the lock is released.
std::shared_ptr<const MachineKey> TeamService::Key()
{
    const std::lock_guard lock(keyMutex_);
    // Once loaded, the key is kept and the file is not read again, so a replaced file takes a new
    // service to be noticed. Without a configured file the answer is null, with no warning.
    if (key_ || keyFile_.empty()) return key_;
    try {
        key_ = std::make_shared<const MachineKey>(keyFile_);
    } catch (const MachineKeyError& error) {
        // A failed load leaves key_ null, so the next call tries the file again and a key file
        // that appears later is picked up without a restart. The flag keeps those repeated tries
        // from logging the same warning each time.
        if (!keyMissingSaid_) LogLine(LogLevel::Warning, std::string("dashboard: no shared links: ") + error.what());
        keyMissingSaid_ = true;
    }
    return key_;
}

// Returns an empty text when there is no machine key. Callers that make or open links must test
// for that before they use it.
std::string TeamService::LinkSigningKey()
{
    const auto key = Key();
    // Derived, never the machine key itself: an HMAC of a text no machine hash can be.
    return key ? key->KeyedId(kLinkKeyPurpose) : std::string();
}

std::vector<HttpRoute> TeamService::Routes()
{
    std::vector<HttpRoute> routes;
    const auto post = http::verb::post;
    const auto get = http::verb::get;

    routes.push_back(Route("/api/signin", post, [this](HttpRequest& request) -> asio::awaitable<HttpResponse> {
        const Caller& caller = CallerOf(request);
        // The work takes copies of the body, address and secure flag, because it runs on a worker
        // while the handler waits.
        auto answering = OnTeam(
            team_, [this, body = request.body, address = caller.address, secure = caller.secure](SqlConnection& db) {
                const json asked = BodyOf(body);
                const std::string given = Text(asked, "name", 200);
                // Only the upper limit is checked here, which bounds the work of hashing. A
                // password that is too short is not refused for its length; it fails like any
                // wrong one, with 401.
                const auto found = asked.find("password");
                if (found == asked.end() || !found->is_string()
                    || found->get_ref<const std::string&>().size() > kMaxPasswordLength) {
                    throw TeamError("password expects a text", 400);
                }
                const std::string& password = found->get_ref<const std::string&>();
                // The throttle is given both the name and the address, and it sees the name in
                // PersonName's form, so another spelling that PersonName brings to the same form
                // does not start a fresh count.
                const ThrottleKeys keys{PersonName(given), address};
                const std::int64_t now = NowMillis();
                std::int64_t wait = 0;
                {
                    // One BeginSignIn runs at a time in this service. The inner braces release the
                    // lock before the password is checked, so sign-ins do not queue behind one
                    // another's costly hashing.
                    const std::lock_guard turn(signInTurn_);
                    wait = BeginSignIn(db, keys, now);
                }
                if (wait > 0) {
                    // Rounds milliseconds up to whole seconds: 1 gives 1 and 1500 gives 2.
                    // Rounding down would invite the caller back too early, and a wait under a
                    // second would read as 0.
                    const std::int64_t seconds = (wait + 999) / 1000;
                    HttpResponse refusal =
                        JsonError(429, "too many failed sign-ins: try again in " + std::to_string(seconds) + " s");
                    refusal.headers.emplace_back("Retry-After", std::to_string(seconds));
                    return refusal;
                }
                // A name that breaks the rule for names is not looked up but treated as no one's,
                // and gets the same 401 as a wrong password.
                const auto person = IsPersonName(keys.name) ? FindPerson(db, keys.name) : std::nullopt;
                bool good = false;
                if (person) {
                    good = PasswordMatches(person->passwordHash, password);
                } else {
                    // Spends a password check although there is no hash to compare with. Without
                    // it, a name of no one would be answered noticeably faster than a real one,
                    // and the time would tell which names exist.
                    SpendPasswordCheck(password, cost_);
                }
                // Closes the attempt BeginSignIn opened and reports how it went. It stands before
                // the branch on the outcome so that both failures and successes are told to the
                // throttle.
                EndSignIn(db, keys, good);
                // Starts as a caller with nothing but an address. Kind and name are set only after
                // the password has matched, so a refused attempt is not logged as if that person
                // had acted.
                Caller who;
                who.address = address;
                if (!good) {
                    // A name that is no one's may be a password typed in the wrong box: not kept.
                    Audit(db, AuditOf(who, "sign-in refused", person ? person->name : "(a name of no one)"));
                    return JsonError(401, "that name and password do not sign in");
                }
                // The password itself is at hand only during a sign-in, so this is where a hash
                // made at another cost can be replaced. The person notices nothing and need not
                // choose a new password.
                if (PasswordNeedsRehash(person->passwordHash, cost_)) {
                    RehashPassword(db, person->id, HashPassword(password, cost_));
                }
                const std::string cookie = StartSession(db, person->id, std::nullopt, now);
                who.kind = Caller::Kind::Person;
                who.name = person->name;
                Audit(db, AuditOf(who, "sign-in", person->name, std::string(RoleName(person->role))));
                HttpResponse response = Ok({{"name", person->name}, {"role", RoleName(person->role)}});
                response.headers.emplace_back("Set-Cookie",
                                              SessionCookieHeader(cookie, secure, kSessionLongest.count() / 1000));
                return response;
            });
        co_return co_await std::move(answering);
    }));

    routes.push_back(Route("/api/signout", post, [this](HttpRequest& request) -> asio::awaitable<HttpResponse> {
        const Caller caller = CallerOf(request);
        auto answering = OnTeam(team_, [caller](SqlConnection& db) {
            if (!caller.session.empty()) {
                EndSession(db, caller.session);
                Audit(db, AuditOf(caller, "sign-out", caller.name));
            }
            // Signing out without a session is not an error: nothing is ended or logged,
            // signed_out is false, and the cookie is still cleared by sending an empty one with a
            // lifetime of 0.
            HttpResponse response = Ok({{"signed_out", !caller.session.empty()}});
            response.headers.emplace_back("Set-Cookie", SessionCookieHeader("", caller.secure, 0));
            return response;
        });
        co_return co_await std::move(answering);
    }));

    routes.push_back(Route("/api/me", get, [this](HttpRequest& request) -> asio::awaitable<HttpResponse> {
        const Caller& caller = CallerOf(request);
        // Indexed by the number of Caller::Kind, so the order here must follow the enum. A kind
        // added there needs its word here at the same place, or the lookup reads past the end or
        // gives the wrong word.
        static constexpr const char* kKinds[] = {"nobody", "open", "dashboard token", "person", "token", "link"};
        // Both links and machines in the answer follow this one value, since the two features need
        // the same key. The answer is made without a worker, so it does not depend on the
        // database.
        const bool keyed = Key() != nullptr;
        HttpResponse response = Ok({{"name", caller.name},
                                    {"kind", kKinds[static_cast<int>(caller.kind)]},
                                    {"role", RoleName(caller.role)},
                                    {"csrf", caller.csrf},
                                    {"may_change", caller.mayChange},
                                    {"signed_in", !caller.session.empty()},
                                    {"game", caller.game ? json(*caller.game) : json(nullptr)},
                                    {"from", DayOrNull(caller.fromDay)},
                                    {"to", DayOrNull(caller.toDay)},
                                    {"links", keyed},
                                    {"machines", keyed}});
        AddPageHeaders(response);
        co_return response;
    }));

    // People.
    routes.push_back(Route("/api/people", get, [this](HttpRequest&) -> asio::awaitable<HttpResponse> {
        auto answering = OnTeam(team_, [](SqlConnection& db) {
            json people = json::array();
            for (const Person& person : People(db)) people.push_back(PersonJson(person));
            return Ok({{"people", people}});
        });
        co_return co_await std::move(answering);
    }));
    routes.push_back(Route("/api/people", post, [this](HttpRequest& request) -> asio::awaitable<HttpResponse> {
        auto answering = OnTeam(team_, [this, caller = CallerOf(request), body = request.body](SqlConnection& db) {
            const json asked = BodyOf(body);
            const std::string name = NameIn(asked);
            const Role role = RoleIn(asked);
            // The password is checked and hashed before AddPerson is entered, so a refused
            // password adds no one and leaves no audit entry.
            AddPerson(db, name, role, HashPassword(PasswordIn(asked), cost_));
            Audit(db, AuditOf(caller, "person added", name, std::string(RoleName(role))));
            return Ok({{"name", name}, {"role", RoleName(role)}});
        });
        co_return co_await std::move(answering);
    }));
    routes.push_back(Route("/api/people/update", post, [this](HttpRequest& request) -> asio::awaitable<HttpResponse> {
        auto answering = OnTeam(team_, [this, caller = CallerOf(request), body = request.body](SqlConnection& db) {
            const json asked = BodyOf(body);
            const std::string name = NameIn(asked);
            const auto person = FindPerson(db, name);
            if (!person) throw TeamError("there is no person named " + name, 404);
            // Role and password are each optional: a field that is missing is left as it is, and
            // each change made gets its own audit entry.
            if (asked.contains("role")) {
                const Role role = RoleIn(asked);
                // Keeps at least one admin, since with none left nobody could manage the team. It
                // applies only when an admin would lose the role: with two admins one may become a
                // viewer, and then the other is refused. An admin set to admin again passes.
                if (person->role == Role::Admin && role != Role::Admin && Admins(db) <= 1) {
                    throw TeamError(name + " is the last admin: make another admin first");
                }
                // Setting the role someone already has writes nothing and logs nothing.
                if (role != person->role) {
                    SetRole(db, name, role);
                    Audit(db,
                          AuditOf(caller, "role changed", name,
                                  std::string(RoleName(person->role)) + " to " + std::string(RoleName(role))));
                }
            }
            if (asked.contains("password")) {
                // One's own session stays; every other of theirs ends.
                const std::string keep = caller.personId == person->id ? caller.session : std::string();
                SetPassword(db, name, HashPassword(PasswordIn(asked), cost_), keep);
                Audit(db, AuditOf(caller, "password changed", name));
            }
            return Ok({{"name", name}});
        });
        co_return co_await std::move(answering);
    }));
    routes.push_back(Route("/api/people/remove", post, [this](HttpRequest& request) -> asio::awaitable<HttpResponse> {
        auto answering = OnTeam(team_, [caller = CallerOf(request), body = request.body](SqlConnection& db) {
            const json asked = BodyOf(body);
            const std::string name = NameIn(asked);
            const auto person = FindPerson(db, name);
            if (!person) throw TeamError("there is no person named " + name, 404);
            // The same rule as for role changes: the last admin cannot be removed, not even by
            // themselves.
            if (person->role == Role::Admin && Admins(db) <= 1) {
                throw TeamError(name + " is the last admin: make another admin first");
            }
            RemovePerson(db, name);
            // The person was read before the removal, so the role can still be logged here.
            Audit(db, AuditOf(caller, "person removed", name, std::string(RoleName(person->role))));
            return Ok({{"name", name}});
        });
        co_return co_await std::move(answering);
    }));

    // Scripts' tokens.
    routes.push_back(Route("/api/tokens", get, [this](HttpRequest&) -> asio::awaitable<HttpResponse> {
        auto answering = OnTeam(team_, [](SqlConnection& db) {
            json tokens = json::array();
            for (const ScriptToken& token : Tokens(db)) tokens.push_back(TokenJson(token));
            return Ok({{"tokens", tokens}});
        });
        co_return co_await std::move(answering);
    }));
    routes.push_back(Route("/api/tokens", post, [this](HttpRequest& request) -> asio::awaitable<HttpResponse> {
        auto answering = OnTeam(team_, [caller = CallerOf(request), body = request.body](SqlConnection& db) {
            const json asked = BodyOf(body);
            ScriptToken token;
            token.name = Text(asked, "name", 64);
            if (token.name.empty()) throw TeamError("name expects the token's name", 400);
            const auto scope = ParseScope(Text(asked, "scope", 10));
            if (!scope) throw TeamError("scope expects read or export", 400);
            token.scope = *scope;
            // Missing or null leaves the game unset, which is not the same as an empty text: that
            // one names the plain path.
            if (asked.contains("game") && !asked["game"].is_null()) token.game = GameIn(asked);
            token.madeAt = NowMillis();
            // A fallback of 0 stands for "no days given" and leaves expiresAt unset, so such a
            // token carries no end. A request cannot ask for this with 0, because DaysIn refuses
            // numbers below 1.
            if (const std::int64_t days = DaysIn(asked, "days", 0, kLongestTokenDays); days > 0) {
                token.expiresAt = token.madeAt + days * kDayMs;
            }
            token.madeBy = caller.Actor();
            // The stored token and its secret come back apart. The secret is added to this one
            // answer below and is not written to the audit log, so the caller must keep it now.
            auto [made, secret] = MakeToken(db, token);
            Audit(db,
                  AuditOf(caller, "token made", made.name,
                          std::string(ScopeName(made.scope)) + (made.game ? ", game " + *made.game : "")));
            json answer = TokenJson(made);
            answer["token"] = secret;
            return Ok(answer);
        });
        co_return co_await std::move(answering);
    }));
    routes.push_back(Route("/api/tokens/revoke", post, [this](HttpRequest& request) -> asio::awaitable<HttpResponse> {
        auto answering = OnTeam(team_, [caller = CallerOf(request), body = request.body](SqlConnection& db) {
            // A revoked token is not revoked twice: an unknown id and one already revoked both
            // come back empty and give the same 404. Nothing is logged then.
            const auto revoked = RevokeToken(db, IdIn(BodyOf(body)), NowMillis());
            if (!revoked) throw TeamError("there is no such token that is not revoked", 404);
            Audit(db, AuditOf(caller, "token revoked", revoked->name));
            return Ok(TokenJson(*revoked));
        });
        co_return co_await std::move(answering);
    }));

    // Shared links.
    routes.push_back(Route("/api/links", get, [this](HttpRequest&) -> asio::awaitable<HttpResponse> {
        auto answering = OnTeam(team_, [key = LinkSigningKey()](SqlConnection& db) {
            json links = json::array();
            for (const SharedLink& link : Links(db)) links.push_back(LinkJson(link, key));
            return Ok({{"links", links}});
        });
        co_return co_await std::move(answering);
    }));
    routes.push_back(Route("/api/links", post, [this](HttpRequest& request) -> asio::awaitable<HttpResponse> {
        // Taken before any work is queued, so a server without the key refuses at once and never
        // stores a link it could not sign.
        const std::string key = LinkSigningKey();
        if (key.empty()) {
            HttpResponse refusal =
                JsonError(409, "shared links need the machine key's file (--secret-file) on this server");
            AddPageHeaders(refusal);
            co_return refusal;
        }
        auto answering = OnTeam(team_, [key, caller = CallerOf(request), body = request.body](SqlConnection& db) {
            const json asked = BodyOf(body);
            SharedLink link;
            link.name = Text(asked, "name", 64);
            if (link.name.empty()) throw TeamError("name expects the link's name", 400);
            link.game = GameIn(asked);
            link.fromDay = DayIn(asked, "from");
            link.toDay = DayIn(asked, "to");
            // Equal days pass and make a link for that single day. The check needs both ends; with
            // one of them open there is nothing to compare.
            if (link.fromDay && link.toDay && *link.fromDay > *link.toDay) throw TeamError("from is after to", 400);
            link.madeAt = NowMillis();
            // Unlike a token, a link always ends: without "days" it lasts 30. Both this time and
            // madeAt come from one reading of the clock, so the span is exact.
            link.expiresAt = link.madeAt + DaysIn(asked, "days", 30, kLongestLinkDays) * kDayMs;
            link.madeBy = caller.Actor();
            const SharedLink made = MakeLink(db, link);
            Audit(db,
                  AuditOf(caller, "link made", made.name,
                          "game " + (made.game.empty() ? std::string("(plain path)") : made.game) + ", "
                              + RangeText(made.fromDay, made.toDay) + ", until " + IsoTime(made.expiresAt)));
            return Ok(LinkJson(made, key));
        });
        co_return co_await std::move(answering);
    }));
    routes.push_back(Route("/api/links/revoke", post, [this](HttpRequest& request) -> asio::awaitable<HttpResponse> {
        auto answering =
            OnTeam(team_, [key = LinkSigningKey(), caller = CallerOf(request), body = request.body](SqlConnection& db) {
                const auto revoked = RevokeLink(db, IdIn(BodyOf(body)), NowMillis());
                if (!revoked) throw TeamError("there is no such link that is not revoked", 404);
                Audit(db, AuditOf(caller, "link revoked", revoked->name));
                return Ok(LinkJson(*revoked, key));
            });
        co_return co_await std::move(answering);
    }));
    // A link's door: a session of the link, then the page.
    routes.push_back(Route("/link", get, [this](HttpRequest& request) -> asio::awaitable<HttpResponse> {
        const std::string key = LinkSigningKey();
        std::string given;
        try {
            const auto parameters = ParseQuery(request.query);
            if (const auto found = parameters.find("key"); found != parameters.end()) given = found->second;
        } catch (const FilterError&) {}
        const Caller caller = CallerOf(request);
        auto answering = OnTeam(team_, [key, given, caller](SqlConnection& db) {
            const std::int64_t now = NowMillis();
            // Without a signing key no link opens, and OpenLink is not asked. The refusal below
            // does not say whether a link ended, was revoked or never existed.
            const auto link = key.empty() ? std::nullopt : OpenLink(db, given, key, now);
            if (!link) {
                return PlainResponse(403, "This link has ended, was revoked, or is not the link that was made.\n");
            }
            // The session is bound to the link's id and to no person, the reverse of a sign-in,
            // which passes a person's id and no link.
            const std::string cookie = StartSession(db, std::nullopt, link->id, now);
            Caller who = caller;
            who.kind = Caller::Kind::Link;
            who.name = link->name;
            Audit(db, AuditOf(who, "link opened", link->name));
            HttpResponse response;
            // A 303 makes the browser fetch the page with GET at its plain address, so the key
            // does not stay in the address bar.
            response.status = 303;
            response.headers.emplace_back("Location", "/");
            response.headers.emplace_back("Cache-Control", "no-store");
            // The cookie lasts no longer than the link: with 90000 ms left it gets 90 seconds, and
            // with more left than kSessionLongest it gets that limit. The difference is positive
            // only if OpenLink refuses ended links by the same now, so keep passing it the same
            // value.
            const std::int64_t lasts = std::min(kSessionLongest.count(), link->expiresAt - now) / 1000;
            response.headers.emplace_back("Set-Cookie", SessionCookieHeader(cookie, caller.secure, lasts));
            return response;
        });
        co_return co_await std::move(answering);
    }));

    // The audit log.
    routes.push_back(Route("/api/audit", get, [this](HttpRequest& request) -> asio::awaitable<HttpResponse> {
        std::int64_t limit = 200;
        try {
            const auto parameters = ParseQuery(request.query);
            if (const auto found = parameters.find("limit"); found != parameters.end()) {
                // Text that is no number reads as 0 and becomes 1, and 5000 becomes 1000. The
                // default of 200 is used when limit is missing or the query does not parse.
                limit = std::clamp<std::int64_t>(std::atoll(found->second.c_str()), 1, 1000);
            }
        } catch (const FilterError&) {}
        auto answering = OnTeam(team_, [limit](SqlConnection& db) {
            json entries = json::array();
            for (const AuditEntry& entry : RecentAudit(db, limit)) {
                entries.push_back({{"at", IsoTime(entry.at)},
                                   {"actor", entry.actor},
                                   {"address", entry.address},
                                   {"action", entry.action},
                                   {"subject", entry.subject},
                                   {"detail", entry.detail},
                                   {"machine", entry.machine ? json(*entry.machine) : json(nullptr)}});
            }
            return Ok({{"entries", entries}});
        });
        co_return co_await std::move(answering);
    }));
    routes.push_back(Route("/audit.csv", get, [this](HttpRequest& request) -> asio::awaitable<HttpResponse> {
        auto answering = OnTeam(team_, [caller = CallerOf(request)](SqlConnection& db) {
            auto file = BodyFile::Create("tallyserver-audit-");
            const std::int64_t entries = WriteAuditCsv(db, file->Writer());
            file->Finish();
            // Logged after the file is written, so an export does not contain its own entry. If
            // logging throws, the file is not sent, and so no export leaves without a trace.
            Audit(db, AuditOf(caller, "audit log exported", "", std::to_string(entries) + " entries"));
            return FileAnswer(std::move(file), "text/csv; charset=utf-8", "audit.csv");
        });
        co_return co_await std::move(answering);
    }));

    // One machine: what will go, its data, its erasure.
    auto machineRoute =
        [this](std::string path,
               std::function<HttpResponse(SqlConnection&, const json&, const MachineKey&, const Caller&)> act) {
            return Route(
                std::move(path), http::verb::post, [this, act](HttpRequest& request) -> asio::awaitable<HttpResponse> {
                    const auto key = Key();
                    if (!key) {
                        HttpResponse refusal =
                            JsonError(409, "a machine is named through the machine key's file (--secret-file)");
                        AddPageHeaders(refusal);
                        co_return refusal;
                    }
                    auto answering =
                        OnTeam(team_, [act, key, caller = CallerOf(request), body = request.body](SqlConnection& db) {
                            return act(db, BodyOf(body), *key, caller);
                        });
                    co_return co_await std::move(answering);
                });
        };
    routes.push_back(
        machineRoute("/api/machine", [](SqlConnection& db, const json& asked, const MachineKey& key, const Caller&) {
            const std::string machine = OneMachine(db, asked, key);
            // An aggregate without GROUP BY gives exactly one row, so at(0) holds even for a
            // machine without reports; it then answers 0 reports with first and last null. The day
            // count relies on integer division by a day's milliseconds: 86399999 gives 0 and
            // 86400000 gives 1, so two reports a millisecond apart can fall on two days.
            const SqlRow counts = db.Query("SELECT count(*), min(received_at), max(received_at), "
                                           "count(DISTINCT received_at / 86400000) FROM reports WHERE machine_hash = ?",
                                           {machine})
                                      .at(0);
            json games = json::array();
            for (const SqlRow& row :
                 db.Query("SELECT DISTINCT game FROM reports WHERE machine_hash = ? ORDER BY 1", {machine})) {
                games.push_back(AsText(row[0]).value_or(""));
            }
            return Ok({{"machine", machine},
                       {"reports", AsInteger(counts[0])},
                       {"days", AsInteger(counts[3])},
                       {"first", IsNull(counts[1]) ? json(nullptr) : json(IsoTime(AsInteger(counts[1])))},
                       {"last", IsNull(counts[2]) ? json(nullptr) : json(IsoTime(AsInteger(counts[2])))},
                       {"games", games}});
        }));
    routes.push_back(machineRoute(
        "/api/machine/export", [](SqlConnection& db, const json& asked, const MachineKey& key, const Caller& caller) {
            const std::string machine = OneMachine(db, asked, key);
            auto file = BodyFile::Create("tallyserver-machine-");
            const std::int64_t reports = WriteMachineExport(db, machine, file->Writer());
            file->Finish();
            AuditEntry entry = AuditOf(caller, "machine exported", "", std::to_string(reports) + " reports");
            // The entry records which machine was exported, while the file name below carries just
            // the first 12 characters of its id.
            entry.machine = machine;
            Audit(db, entry);
            return FileAnswer(std::move(file), "application/x-ndjson; charset=utf-8",
                              "machine-" + machine.substr(0, 12) + ".ndjson");
        }));
    routes.push_back(machineRoute(
        "/api/machine/forget", [](SqlConnection& db, const json& asked, const MachineKey& key, const Caller& caller) {
            const std::string machine = OneMachine(db, asked, key);
            const Forgotten done = ForgetMachine(db, machine);
            // The entry keeps only counts. The id goes back to the caller in the answer but must
            // not be set on the entry, or the log would still name the machine after its erasure.
            AuditEntry entry =
                AuditOf(caller, "machine forgotten", "",
                        std::to_string(done.reports) + " reports, " + std::to_string(done.rejects)
                            + " refused reports, " + std::to_string(done.sessions) + " sessions, "
                            + std::to_string(done.days) + " days in " + std::to_string(done.machines) + " games");
            // Which machine it was is forgotten with it.
            Audit(db, entry);
            return Ok({{"machine", machine},
                       {"reports", done.reports},
                       {"rejects", done.rejects},
                       {"sessions", done.sessions},
                       {"days", done.days},
                       {"games", done.machines}});
        }));
    return routes;
}
