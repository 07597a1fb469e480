/*
 * Turns the command line and the environment into an Invocation: the settings, plus at most one
 * command such as expire or backup. A single table of options drives the variables, the flags and
 * the help text, so a new entry there shows up in all three. ParseInvocation first lifts a leading
 * command off the words, then applies the variables, then the flags over them, and checks last
 * what depends on several settings together. Value parsers throw SettingsError with a message that
 * lacks its subject, and ParseInvocation puts the flag's or variable's name in front. The table is
 * the one piece of shared state, built on first use and constant afterwards.
 */
#include "Settings.h"

#include "GameName.h"
#include "dashboard/Filter.h"
#include "dashboard/People.h"
#include "privacy/MachineKey.h"
#include "storage/DatabaseLocation.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <tuple>

namespace {

// One row of the option table. Flag and variable may each be null, but a row with neither could
// not be set and would crash HelpText, which falls back on the variable when there is no flag.
struct Option {
    const char* flag;  // without the leading "--"; nullptr for a variable alone
    const char* variable;
    // Decides how ParseInvocation reads the words: null means the flag takes no value and
    // "--flag=x" is refused; otherwise the text also stands in for the value in the help and in
    // the "expects" error.
    const char* argument;  // nullptr for a switch
    const char* help;
    // Checks the text and writes it into the settings. It gets an empty string for a switch. Its
    // errors start with a verb ("expects ...", "names ..."), since the caller prepends the name.
    std::function<void(Settings&, const std::string&)> apply;
};

// Parses a decimal count within min and max, both included. The bounds are the caller's guarantee
// that a later cast to a narrower type fits, as with 65535 for a port or 256 for threads.
unsigned long long ToCount(const std::string& text, unsigned long long min, unsigned long long max)
{
    unsigned long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it can't use, so comparing end with the end of the
    // text is what refuses "10k". It also takes no sign or leading space here, and reports a
    // number too large for the type as an error instead of wrapping it.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < min || value > max) {
        throw SettingsError("expects a whole number from " + std::to_string(min) + " to " + std::to_string(max)
                            + ", not \"" + text + "\"");
    }
    return value;
}

// Parses a duration in seconds, fractions allowed, above 0 and up to a day. It serves the timeouts
// and the backup interval alike, so a change of the ceiling here reaches them all.
std::chrono::milliseconds ToSeconds(const std::string& text)
{
    double seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // from_chars reads "nan" and "inf" as numbers. NaN compares false with both bounds and would
    // slip through them, hence the separate isfinite.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds)
        || seconds <= 0 || seconds > 86400) {
        throw SettingsError("expects seconds above 0, such as 5 or 0.5, not \"" + text + "\"");
    }
    // Rounded up so that a tiny positive value does not become a timeout of zero: 0.0004 s is 0.4
    // ms and gives 1 ms, while 0.5 s gives exactly 500.
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
}

// HOST:PORT, [IPv6]:PORT or :PORT (every address). HOST is an address: a listener binds
// one, and a name may stand for several or change.
std::pair<std::string, unsigned short> ToHostPort(const std::string& text)
{
    // The last colon separates the port, because an IPv6 address has colons of its own:
    // "[::1]:8080" splits into "[::1]" and "8080".
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) throw SettingsError("expects HOST:PORT, not \"" + text + "\"");
    std::string host = text.substr(0, colon);
    // The brackets belong to the HOST:PORT notation, not to the address; make_address would refuse
    // them, and the host is returned without them.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) host = "0.0.0.0";
    // With an error_code, make_address reports a bad host instead of throwing Boost's own
    // exception, which ParseInvocation's handlers for SettingsError would not catch.
    boost::system::error_code error;
    boost::asio::ip::make_address(host, error);
    if (error) {
        throw SettingsError("expects HOST:PORT with HOST an IP address, not \"" + text
                            + "\": 127.0.0.1 for this machine alone (localhost), 0.0.0.0 for every address, [::1] "
                              "or [::] for IPv6");
    }
    return {host, static_cast<unsigned short>(ToCount(text.substr(colon + 1), 0, 65535))};
}

// NAME[,NAME...]: each a game name, none twice.
std::vector<std::string> ToGames(const std::string& text)
{
    // Keeps the names in the order given. For "a,b" the first pass takes "a" and leaves "b" in
    // rest; the second finds no comma and returns both.
    std::vector<std::string> games;
    std::string_view rest = text;
    while (true) {
        const auto comma = rest.find(',');
        // Without a comma, find gives npos and substr takes everything left. An empty piece, from
        // "a,,b" or a trailing comma, is passed to the name check like the others instead of being
        // skipped.
        const std::string name(rest.substr(0, comma));
        if (!IsGameName(name)) {
            throw SettingsError("expects game names separated by commas, each 1 to " + std::to_string(kMaxGameName)
                                + " of a-z, 0-9, - and _ (starting with a letter or digit), not \"" + name + "\"");
        }
        // Each name becomes a path of its own under the report path, so a repeated one would ask
        // for the same path twice.
        if (std::find(games.begin(), games.end(), name) != games.end()) {
            throw SettingsError("names the game \"" + name + "\" twice");
        }
        games.push_back(name);
        // The test comes after the push so that the last name is kept, and before remove_prefix,
        // because npos + 1 wraps to 0 and the loop would go over the same name again.
        if (comma == std::string_view::npos) return games;
        rest.remove_prefix(comma + 1);
    }
}

void ApplyListen(Settings& settings, const std::string& text)
{
    // tie assigns host and port together from the pair. ToHostPort throws before the assignment
    // starts, so a bad value leaves both settings as they were.
    std::tie(settings.listenHost, settings.listenPort) = ToHostPort(text);
}

// The table behind the variables, the flags and the help. Its order is the order in which
// variables are applied, so the first bad one is the one reported, and the order of the help text.
// Rows should not depend on each other: flags come in whatever order the user types, so checks
// across settings belong at the end of ParseInvocation.
const std::vector<Option>& Options()
{
    // A function-local static is built once, at the first call, and lives until the program ends,
    // which lets ParseInvocation hold a pointer to a row.
    static const std::vector<Option> options = {
        {"listen", "TALLYSERVER_LISTEN", "HOST:PORT",
         "where reports are received: an IP address and a port (default 0.0.0.0:8080; port 0 picks one)", ApplyListen},
        {"path", "TALLYSERVER_PATH", "PATH", "the path reports are posted to (default /collect)",
         [](Settings& s, const std::string& v) {
             // The empty test must come first, since front() of an empty string is undefined.
             // ParseInvocation counts on the leading slash when it compares the games' paths with
             // /healthz and /metrics.
             if (v.empty() || v.front() != '/')
                 throw SettingsError("expects a path starting with /, not \"" + v + "\"");
             s.ingestPath = v;
         }},
        {"games", "TALLYSERVER_GAMES", "NAME,...",
         "games with a report path each, PATH/NAME (say /collect/NAME); NAME is a-z, 0-9, - and _, at most 64 "
         "long. The plain PATH stays, for one game",
         [](Settings& s, const std::string& v) { s.games = ToGames(v); }},
        {"database", "TALLYSERVER_DATABASE", "FILE|URL",
         "an SQLite file (default reports.sqlite3; one server per file) or a postgresql:// URL, its password "
         "percent-encoded; prefer the variable for a URL with a password",
         [](Settings& s, const std::string& v) {
             if (v.empty()) throw SettingsError("expects a file name or a postgresql:// URL");
             // A mistake in a URL is reported now, as an error in the flags, rather than at the
             // first connection. Text that IsPostgresUrl does not accept is kept as a file name,
             // and nothing is opened here.
             if (IsPostgresUrl(v)) {
                 if (const auto mistake = UrlMistake(v)) throw SettingsError(*mistake);
             }
             s.database = v;
         }},
        {"secret-file", "TALLYSERVER_SECRET_FILE", "FILE",
         "the machine key: machine hashes are kept only as HMAC-SHA256 under this 256-bit key (64 hex digits, "
         "mode 0600), made at first start when missing. Default: beside an SQLite database (DATABASE.key); "
         "required with PostgreSQL, the same file on every server of one database. Back it up apart from "
         "the database",
         [](Settings& s, const std::string& v) {
             // An empty secretFile means "not given" to SecretFileOf and to the PostgreSQL check
             // in ParseInvocation, so an empty value is refused instead of silently choosing the
             // default.
             if (v.empty()) throw SettingsError("expects a file name");
             s.secretFile = v;
         }},
        {"keep-days", "TALLYSERVER_KEEP_DAYS", "N",
         "days that reports and everything else that identifies a machine are kept (default 395, 13 "
         "months); once a day older ones are deleted. Day-level figures (players, new players, chapters, "
         "versions, hardware shares) stay",
         [](Settings& s, const std::string& v) { s.keepDays = static_cast<int>(ToCount(v, 1, 36500)); }},
        {"backup-dir", "TALLYSERVER_BACKUP_DIR", "DIR",
         "SQLite: a folder (that exists) where the server copies its database while it runs, every "
         "--backup-every, each copy checked before it is kept; see also the backup command",
         [](Settings& s, const std::string& v) {
             // Empty stands for "no backups wanted" in ParseInvocation's checks. Whether the
             // folder exists is not looked at here.
             if (v.empty()) throw SettingsError("expects a folder");
             s.backupDir = v;
         }},
        {"backup-every", "TALLYSERVER_BACKUP_EVERY", "SECONDS",
         "time between the server's backups (default 86400, a day; at most 86400); the first is made at start "
         "when the newest copy in --backup-dir is older than that",
         [](Settings& s, const std::string& v) { s.backupEvery = ToSeconds(v); }},
        {"backup-keep", "TALLYSERVER_BACKUP_KEEP", "N",
         "backups kept in the folder, the newest (default 7); older copies of the database are removed",
         [](Settings& s, const std::string& v) { s.backupKeep = ToCount(v, 1, 10000); }},
        {"max-body", "TALLYSERVER_MAX_BODY", "BYTES",
         "largest report body accepted (default 65536, at most 16777216); larger gets 413",
         [](Settings& s, const std::string& v) { s.maxBody = ToCount(v, 1, kMaxBodyLimit); }},
        {"max-connections", "TALLYSERVER_MAX_CONNECTIONS", "N",
         "report connections open at most (default 1024); further clients wait to be accepted. Fewer when the "
         "open-file limit cannot be raised to fit them (said in the log)",
         [](Settings& s, const std::string& v) { s.maxConnections = ToCount(v, 1, 1'000'000); }},
        {"request-timeout", "TALLYSERVER_REQUEST_TIMEOUT", "SECONDS",
         "time a client has to send a whole request, head and body (default 5), counted from the accept on a "
         "new connection, from the first byte on a kept-alive one",
         [](Settings& s, const std::string& v) { s.requestTimeout = ToSeconds(v); }},
        {"keepalive-timeout", "TALLYSERVER_KEEPALIVE_TIMEOUT", "SECONDS",
         "time an open connection may wait for its next request after an answer (default 15)",
         [](Settings& s, const std::string& v) { s.keepAliveTimeout = ToSeconds(v); }},
        {"drain-timeout", "TALLYSERVER_DRAIN_TIMEOUT", "SECONDS",
         "on SIGTERM, time given to the requests in flight (default 30)",
         [](Settings& s, const std::string& v) { s.drainTimeout = ToSeconds(v); }},
        {"threads", "TALLYSERVER_THREADS", "N", "network threads (default 2)",
         [](Settings& s, const std::string& v) { s.threads = static_cast<unsigned>(ToCount(v, 1, 256)); }},
        {"max-batch", "TALLYSERVER_MAX_BATCH", "N", "reports stored in one transaction at most (default 1000)",
         [](Settings& s, const std::string& v) { s.maxBatch = ToCount(v, 1, 2000); }},
        {"store-timeout", "TALLYSERVER_STORE_TIMEOUT", "SECONDS",
         "time a report waits for the database before it is answered 503 (default 10); while a write has "
         "waited longer, /healthz answers 503",
         [](Settings& s, const std::string& v) { s.storeTimeout = ToSeconds(v); }},
        {"no-store", nullptr, nullptr, "answer 200 without storing anything (benchmark floor only)",
         [](Settings& s, const std::string&) { s.store = false; }},
        {"no-ingest", nullptr, nullptr, "receive no reports: a server of the dashboard alone",
         [](Settings& s, const std::string&) { s.ingest = false; }},
        {"no-fold", nullptr, nullptr,
         "store reports but leave the dashboard's roll-ups to another server on the same PostgreSQL",
         [](Settings& s, const std::string&) { s.fold = false; }},
        {"dashboard", "TALLYSERVER_DASHBOARD", "HOST:PORT",
         "where the studio's dashboard listens: an IP address and a port (default 127.0.0.1:8081). Open there "
         "to anyone until there are people (see user) or a token; beyond loopback, never open",
         [](Settings& s, const std::string& v) { std::tie(s.dashboardHost, s.dashboardPort) = ToHostPort(v); }},
        {"no-dashboard", nullptr, nullptr, "serve no dashboard",
         [](Settings& s, const std::string&) { s.dashboard = false; }},
        {"dashboard-database", "TALLYSERVER_DASHBOARD_DATABASE", "FILE|URL",
         "where the dashboard reads (default: --database), read-only: a PostgreSQL hot standby will do, "
         "as a role that may only read",
         [](Settings& s, const std::string& v) {
             // The same checks as for --database, repeated because the two may differ in kind: the
             // server can store into one database while the dashboard reads from another.
             if (v.empty()) throw SettingsError("expects a file name or a postgresql:// URL");
             if (IsPostgresUrl(v)) {
                 if (const auto mistake = UrlMistake(v)) throw SettingsError(*mistake);
             }
             s.dashboardDatabase = v;
         }},
        {"dashboard-token-file", "TALLYSERVER_DASHBOARD_TOKEN_FILE", "FILE",
         "a file holding the dashboard's token (read at start; at least 16 characters): an admin's, for "
         "scripts (Authorization: Bearer) and, while there are no people, the browser's prompt",
         [](Settings& s, const std::string& v) {
             // Keeps the name alone; the token is not read while the options are parsed. Giving
             // the token by its variable as well is caught at the end of ParseInvocation.
             if (v.empty()) throw SettingsError("expects a file name");
             s.dashboardTokenFile = v;
         }},
        {nullptr, "TALLYSERVER_DASHBOARD_TOKEN", "TOKEN",
         "the dashboard's token itself (no flag: it would show in the process list)",
         [](Settings& s, const std::string& v) { s.dashboardToken = v; }},
        {"alerts", "TALLYSERVER_ALERTS", "FILE",
         "alert receivers, rules and weekly digests as JSON (read at start; see the guide), beside those set on "
         "the dashboard's page. The server that folds the roll-ups evaluates them",
         [](Settings& s, const std::string& v) {
             if (v.empty()) throw SettingsError("expects a file name");
             s.alertsFile = v;
         }},
        {"alert-secrets", "TALLYSERVER_ALERT_SECRETS", "DIR",
         "the folder of the alert receivers' secrets, a file each (a webhook's signing key or URL, a mail "
         "password), named by the receivers; read when a message goes, never logged",
         [](Settings& s, const std::string& v) {
             if (v.empty()) throw SettingsError("expects a folder");
             s.alertSecrets = v;
         }},
        {"alert-ca-file", "TALLYSERVER_ALERT_CA_FILE", "FILE",
         "the certificates (PEM) that alert receivers' HTTPS and mail servers are checked against (default: the "
         "system's)",
         [](Settings& s, const std::string& v) {
             if (v.empty()) throw SettingsError("expects a file name");
             s.alertCaFile = v;
         }},
        {"dashboard-proxy", "TALLYSERVER_DASHBOARD_PROXY", "ADDRESS",
         "the reverse proxy in front of the dashboard (its IP address, as the dashboard sees it): from it, "
         "X-Forwarded-For names the client (for the slowing of failed sign-ins and the audit log) and "
         "X-Forwarded-Proto: https makes the session cookie Secure. From anyone else both are ignored",
         [](Settings& s, const std::string& v) {
             boost::system::error_code error;
             const auto address = boost::asio::ip::make_address(v, error);
             if (error) throw SettingsError("expects an IP address, such as 127.0.0.1, not \"" + v + "\"");
             // Stores the address as Asio writes it, not as typed, so that different spellings end
             // up the same: "0:0:0:0:0:0:0:1" becomes "::1".
             s.dashboardProxy = address.to_string();
         }},
        {"password-cost", "TALLYSERVER_PASSWORD_COST", "COST",
         "what hashing a dashboard password with Argon2id costs: interactive (default, 64 MiB), moderate "
         "(256 MiB), or minimum (for tests only: no protection worth the name)",
         [](Settings& s, const std::string& v) {
             // An unknown word gives no cost and is refused, rather than falling back to the
             // default without a sign.
             const auto cost = ParsePasswordCost(v);
             if (!cost) throw SettingsError("expects interactive, moderate or minimum, not \"" + v + "\"");
             s.passwordCost = *cost;
         }},
        {"dashboard-files", "TALLYSERVER_DASHBOARD_FILES", "DIR",
         "the dashboard's page, scripts and styles (default: the dashboard folder beside the program)",
         [](Settings& s, const std::string& v) {
             if (v.empty()) throw SettingsError("expects a folder");
             s.dashboardFiles = v;
         }},
    };
    return options;
}

// Takes "expire" and its --today off the front of args.
std::vector<std::string> TakeExpireCommand(const std::vector<std::string>& args, Invocation& invocation)
{
    // Collects --today from wherever it stands after "expire" and returns the remaining words in
    // their order, for ParseInvocation to read as ordinary flags. With no --today, command.today
    // keeps its initial value. Given twice, the last one counts, but both are checked.
    ExpireCommand command;
    std::vector<std::string> rest;
    for (std::size_t i = 1; i < args.size(); ++i) {
        // Tells a word that is not --today from "--today=" with nothing after it: the first goes
        // to rest, the second goes on to ParseDay as an empty date.
        std::optional<std::string> today;
        if (args[i] == "--today") {
            // Must be tested before the ++i below, which would otherwise read past the last word.
            if (i + 1 == args.size()) throw SettingsError("--today expects a date (YYYY-MM-DD)");
            today = args[++i];
        } else if (args[i].starts_with("--today=")) {
            today = args[i].substr(8);
        }
        if (!today) {
            rest.push_back(args[i]);
            continue;
        }
        command.today = ParseDay(*today);
        // A day in the future would make reports that are still within --keep-days count as too
        // old, and expiring deletes them. The first test also keeps an unreadable date from being
        // dereferenced.
        if (!command.today || *command.today > Today()) {
            throw SettingsError("--today expects a date (YYYY-MM-DD) no later than today, not \"" + *today + "\"");
        }
    }
    invocation.expire = command;
    return rest;
}

// Takes "backup [DIR]" or "restore FILE" off the front of args.
std::vector<std::string> TakeBackupCommand(const std::vector<std::string>& args, Invocation& invocation)
{
    // The caller has made sure that args[0] exists and is "backup" or "restore", so whatever is
    // not restore is a backup.
    const bool restore = args[0] == "restore";
    std::string named;
    std::size_t rest = 1;
    // The name counts only directly after the command. "backup /b --backup-keep 3" takes /b and
    // hands on the last two words; in "backup --backup-keep 3 /b" the folder stays among the flags
    // and ParseInvocation refuses it as an unexpected argument.
    if (args.size() > 1 && !args[1].starts_with("--")) {
        named = args[1];
        rest = 2;
    }
    if (restore) {
        if (named.empty()) throw SettingsError("restore expects the backup file to restore (see --help)");
        invocation.restore = RestoreCommand{named};
    } else {
        // The folder may still be empty here. ParseInvocation fills it from --backup-dir once
        // variables and flags are read, which is why this is no error yet, unlike a restore
        // without a file.
        invocation.backup = BackupCommand{named};
    }
    return {args.begin() + static_cast<std::ptrdiff_t>(rest), args.end()};
}

// Takes "user VERB [NAME] [--role ROLE]" off the front of args.
std::vector<std::string> TakeUserCommand(const std::vector<std::string>& args, Invocation& invocation)
{
    using Verb = UserCommand::Verb;
    const std::pair<const char*, Verb> verbs[] = {{"add", Verb::Add},
                                                  {"list", Verb::List},
                                                  {"remove", Verb::Remove},
                                                  {"password", Verb::Password},
                                                  {"role", Verb::Role}};
    UserCommand command;
    // With "user" alone there is no args[1] to compare; going straight to the end of the table
    // gives the same error as an unknown verb.
    const auto verb = args.size() < 2
        ? std::end(verbs)
        : std::find_if(std::begin(verbs), std::end(verbs), [&](const auto& v) { return args[1] == v.first; });
    if (verb == std::end(verbs)) throw SettingsError("user expects add, list, remove, password or role (see --help)");
    command.verb = verb->second;
    std::vector<std::string> rest;
    std::size_t i = 2;
    // list is the one verb without a name. In "user list NAME" the extra word goes to rest and is
    // refused later as an unexpected argument.
    if (command.verb != Verb::List) {
        if (args.size() < 3 || args[2].starts_with("--")) throw SettingsError("user " + args[1] + " expects a NAME");
        // The rule is checked on what PersonName returns, not on the word as typed, because that
        // result is what the command carries.
        command.name = PersonName(args[2]);
        if (!IsPersonName(command.name)) throw SettingsError(std::string("user ") + args[1] + ": " + kPersonNameRule);
        i = 3;
    }
    for (; i < args.size(); ++i) {
        std::optional<std::string> role;
        if (args[i] == "--role") {
            if (i + 1 == args.size()) throw SettingsError("--role expects viewer, analyst or admin");
            role = args[++i];
        } else if (args[i].starts_with("--role=")) {
            role = args[i].substr(7);
        } else {
            rest.push_back(args[i]);
            continue;
        }
        command.role = ParseRole(*role);
        if (!command.role) throw SettingsError("--role expects viewer, analyst or admin, not \"" + *role + "\"");
    }
    // Checked after the loop, since --role may stand anywhere behind the name. Refusing a role
    // where it has no effect keeps "user password NAME --role admin" from looking as if it had
    // changed the role.
    const bool needsRole = command.verb == Verb::Add || command.verb == Verb::Role;
    if (needsRole && !command.role) throw SettingsError("user " + args[1] + " expects --role viewer|analyst|admin");
    if (!needsRole && command.role) throw SettingsError("user " + args[1] + " takes no --role");
    invocation.user = std::move(command);
    return rest;
}

// Takes "machine export|forget" and its --md5 or --message, "expire" and its --today,
// "backup" or "restore" and what they name, or "user" and its words, off the front of args.
std::vector<std::string> TakeMachineCommand(const std::vector<std::string>& args, Invocation& invocation)
{
    // Only the first word can name a command, so a command typed after a flag is an unexpected
    // argument. At most one of the invocation's commands gets set, and the words the command does
    // not use are returned for the flag loop. Without a command the words come back unchanged.
    if (!args.empty() && args[0] == "expire") return TakeExpireCommand(args, invocation);
    if (!args.empty() && (args[0] == "backup" || args[0] == "restore")) return TakeBackupCommand(args, invocation);
    if (!args.empty() && args[0] == "user") return TakeUserCommand(args, invocation);
    if (args.empty() || args[0] != "machine") return args;
    if (args.size() < 2 || (args[1] != "export" && args[1] != "forget")) {
        throw SettingsError("machine expects export or forget (see --help)");
    }
    MachineCommand command;
    command.forget = args[1] == "forget";
    std::vector<std::string> rest;
    // The pointers lead into command itself, so it must stay in place until the loop is done; it
    // is moved into the invocation only at the end.
    const std::pair<std::string, std::string*> named[] = {{"--md5", &command.md5}, {"--message", &command.message}};
    for (std::size_t i = 2; i < args.size(); ++i) {
        // Doubles as the sign that the word was taken: still null after both names are tried, the
        // word goes to rest.
        std::string* field = nullptr;
        for (const auto& [name, target] : named) {
            if (args[i] == name) {
                if (i + 1 == args.size()) throw SettingsError(name + " expects a value");
                field = target;
                *field = args[++i];
            } else if (args[i].starts_with(name + "=")) {
                field = target;
                *field = args[i].substr(name.size() + 1);
            }
            // Needed for more than speed: i may now stand on the value just taken. In "--md5
            // --message" the next name would match that value and treat it as a flag.
            if (field != nullptr) break;
        }
        if (field == nullptr) rest.push_back(args[i]);
    }
    // True when both are empty or both are filled, so exactly one of the two must be given.
    // "--md5=" with nothing behind it counts as not given.
    if (command.md5.empty() == command.message.empty()) {
        throw SettingsError("machine " + args[1] + " expects --md5 HASH or --message TEXT");
    }
    if (!command.md5.empty() && !IsMd5Hex(command.md5)) {
        throw SettingsError("--md5 expects the plug-in's hash, 32 hex digits, not \"" + command.md5 + "\"");
    }
    invocation.machine = std::move(command);
    return rest;
}

}  // namespace

// Throws SettingsError at the first mistake, so a returned Invocation has passed the checks below.
// The environment is passed in as a function that gives a value or nothing for a name.
Invocation ParseInvocation(const std::vector<std::string>& allArgs, const Environment& environment)
{
    Invocation invocation;
    // Has to run first: the flag loop refuses words without "--", and it knows neither --today,
    // --role, --md5 nor --message.
    const std::vector<std::string> args = TakeMachineCommand(allArgs, invocation);
    for (const Option& option : Options()) {
        if (option.variable == nullptr) continue;
        // Variables go in before the flags, so a flag simply overwrites what its variable set. A
        // malformed variable is still an error when a flag would have replaced it, or when --help
        // is asked for.
        if (const auto value = environment(option.variable)) {
            try {
                option.apply(invocation.settings, *value);
            } catch (const SettingsError& error) {
                // Completes the message, for example: TALLYSERVER_THREADS expects a whole number
                // from 1 to 256, not "0".
                throw SettingsError(std::string(option.variable) + " " + error.what());
            }
        }
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Just noted: the remaining words are still parsed and the checks at the end still run, so
        // a mistake elsewhere on the line is reported even with --help.
        if (arg == "--help" || arg == "-h") {
            invocation.help = true;
            continue;
        }
        if (arg == "--version") {
            invocation.version = true;
            continue;
        }
        if (!arg.starts_with("--")) throw SettingsError("unexpected argument \"" + arg + "\" (see --help)");
        // The first "=" ends the name, so a value may contain more of them, as a URL with
        // parameters does. For "--threads=4" equals is 9 and the name is the 7 characters from
        // index 2.
        const auto equals = arg.find('=');
        const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        const Option* found = nullptr;
        for (const Option& option : Options()) {
            // Rows that exist as a variable alone have a null flag, and comparing a string with a
            // null pointer is undefined.
            if (option.flag != nullptr && name == option.flag) found = &option;
        }
        if (found == nullptr) throw SettingsError("unknown flag --" + name + " (see --help)");
        std::string value;
        if (found->argument == nullptr) {
            if (equals != std::string::npos) throw SettingsError("--" + name + " takes no value");
        } else if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            // The next word is the value whatever it looks like: "--drain-timeout --help" fails on
            // the value "--help" and does not show the help.
            value = args[++i];
        } else {
            throw SettingsError("--" + name + " expects " + found->argument);
        }
        try {
            found->apply(invocation.settings, value);
        } catch (const SettingsError& error) {
            throw SettingsError("--" + name + " " + error.what());
        }
    }
    Settings& s = invocation.settings;
    // Waits until here because --backup-dir may come from its variable or from a flag at the end
    // of the line. A folder named after the command wins.
    if (invocation.backup && invocation.backup->folder.empty()) {
        if (s.backupDir.empty()) throw SettingsError("backup expects a folder to copy into (or --backup-dir)");
        invocation.backup->folder = s.backupDir;
    }
    // True when the program is to do one task and not to serve. The checks that concern a running
    // server depend on it.
    const bool command =
        invocation.machine || invocation.expire || invocation.backup || invocation.restore || invocation.user;
    if ((invocation.backup || invocation.restore) && IsPostgresUrl(s.database)) {
        throw SettingsError(std::string(invocation.backup ? "backup" : "restore")
                            + " copies SQLite databases; PostgreSQL is backed up and restored with its own tools "
                              "(pgBackRest: see \"Backup and restore\" in the guide)");
    }
    // Skipped for commands, so that they can run in the server's environment with
    // TALLYSERVER_BACKUP_DIR set, even where the setting does not concern them.
    if (!s.backupDir.empty() && !command) {
        if (IsPostgresUrl(s.database)) {
            throw SettingsError("--backup-dir copies an SQLite database; PostgreSQL is backed up with its own tools "
                                "(pgBackRest: see \"Backup and restore\" in the guide)");
        }
        if (!s.ingest || !s.store) throw SettingsError("--backup-dir: the server that stores makes the backups");
    }
    // Whether new reports will be written, for which the machine key is needed. The machine
    // command is asked for separately below, because it needs the key even with --no-store, to
    // find a machine by its hash. "user list" on PostgreSQL passes without a key file.
    const bool storing =
        s.ingest && s.store && !invocation.expire && !invocation.backup && !invocation.restore && !invocation.user;
    // SQLite gets by without the flag because SecretFileOf derives a name from the database file.
    // A URL gives no such place, so the file must be named.
    if ((invocation.machine || storing) && IsPostgresUrl(s.database) && s.secretFile.empty()) {
        throw SettingsError("a PostgreSQL database needs --secret-file (or TALLYSERVER_SECRET_FILE): the machine "
                            "key's file, made at first start, the same on every server of the database");
    }
    if (!s.ingest && !s.dashboard) throw SettingsError("--no-ingest and --no-dashboard leave nothing to serve");
    for (const std::string& game : s.games) {
        // Joins with exactly one slash. With --path / a game called "healthz" would get "/healthz"
        // and hide the server's own page; with /collect it gets "/collect/healthz", which clashes
        // with nothing.
        const std::string path = (s.ingestPath.ends_with('/') ? s.ingestPath : s.ingestPath + "/") + game;
        if (path == "/healthz" || path == "/metrics") {
            throw SettingsError("--games " + game + " with --path " + s.ingestPath + " would take the path of " + path);
        }
    }
    // With both given, one would have to win unnoticed. The test is left out when no dashboard is
    // served, where the token plays no part.
    if (s.dashboard && !s.dashboardToken.empty() && !s.dashboardTokenFile.empty()) {
        throw SettingsError(
            "give the dashboard's token one way: TALLYSERVER_DASHBOARD_TOKEN or --dashboard-token-file");
    }
    return invocation;
}

// The file given, or the database's name with ".key" added: reports.sqlite3 gives
// reports.sqlite3.key. The result is empty for PostgreSQL without --secret-file, which
// ParseInvocation lets through for commands and servers that do not need the key, so a caller must
// be ready for it.
std::string SecretFileOf(const Settings& settings)
{
    if (!settings.secretFile.empty()) return settings.secretFile;
    return IsPostgresUrl(settings.database) ? std::string() : settings.database + ".key";
}

bool IsLoopbackHost(const std::string& host)
{
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(host, error);
    return !error && address.is_loopback();
}

// Builds the options' part from the same table that the parser uses. The text around it is written
// by hand, including --help, --version and the commands, which are not in the table and must be
// kept in step with ParseInvocation.
std::string HelpText()
{
    // "or:" lines, as help2man reads a synopsis of several forms for the man page.
    std::string text = "usage: tallyserver [FLAGS]\n"
                       "   or: tallyserver machine export|forget --md5 HASH|--message TEXT [--database ...] "
                       "[--secret-file ...]\n"
                       "   or: tallyserver expire [--today YYYY-MM-DD] [--keep-days N] [--database ...]\n"
                       "   or: tallyserver backup [DIR] [--backup-keep N] [--database FILE] [--secret-file ...]\n"
                       "   or: tallyserver restore FILE [--database FILE] [--secret-file ...]\n"
                       "   or: tallyserver user list [--database ...]\n"
                       "   or: tallyserver user add|password|remove|role NAME [--role viewer|analyst|admin] "
                       "[--database ...]\n"
                       "Receives the reports that the Tallyhook plug-in posts and stores each one durably\n"
                       "before answering 200. Other answers: 400 (not a flat JSON object of strings; kept as a\n"
                       "reject), 404, 405, 413 (body over --max-body), 503 (not stored: try again).\n"
                       "Also serves GET /healthz and GET /metrics (Prometheus text format).\n"
                       "The studio's dashboard (page and JSON API) listens apart, on --dashboard.\n\n"
                       "Each flag can be given by its environment variable instead; a flag wins.\n\n";
    for (const Option& option : Options()) {
        // An option without a flag is listed under its variable, and then without its argument.
        std::string left =
            option.flag != nullptr ? std::string("  --") + option.flag : std::string("  ") + option.variable;
        if (option.flag != nullptr && option.argument != nullptr) left += std::string(" ") + option.argument;
        // Pads to 30 columns so that the descriptions start at column 31, where the variable's
        // line below is indented to as well. The size test matters: resize would cut a longer name
        // short.
        if (left.size() < 30) left.resize(30, ' ');
        text += left + " " + option.help + "\n";
        if (option.flag != nullptr && option.variable != nullptr) {
            text += std::string(31, ' ') + "(" + option.variable + ")\n";
        }
    }
    text += "  --help                       this text\n"
            "  --version                    the version\n\n"
            "machine export writes one machine's reports to standard output as NDJSON; machine forget\n"
            "deletes everything kept about it (reports, rejects that name it, its roll-up rows) and takes it\n"
            "out of the dashboard's figures, then says what it removed. The machine is named by the\n"
            "plug-in's hash (--md5, 32 hex digits) or by the text of a report it sent (--message, such as\n"
            "a one-time code the game showed the player). Both run beside a running server, with its\n"
            "--database and --secret-file.\n"
            "user manages the dashboard's people: add one with a role (viewer: every figure and view;\n"
            "analyst: also exports; admin: also people, tokens, links, the audit log and a machine's\n"
            "export or forget), list them, remove one, set one's password or role. A password is asked\n"
            "on the terminal (not shown, twice) or read as the first line of standard input; never a\n"
            "flag. Changing a password or removing a person ends their sessions. Each is noted in the\n"
            "audit log. Once there are people, the dashboard asks everyone to sign in.\n"
            "expire runs the retention window's daily pass at once (a storing server runs it once a\n"
            "day): what identifies a machine and is older than --keep-days goes; --today runs it as\n"
            "if it were that day (no later than today).\n"
            "backup copies the SQLite database into DIR (or --backup-dir) while a server stores into it,\n"
            "as STEM-YYYYMMDDTHHMMSS.mmmZ.sqlite3 (UTC): written under a temporary name, checked\n"
            "(quick_check, the schema version, the machine key), synced, then named; the newest\n"
            "--backup-keep copies stay. restore replaces the database with such a copy, with no server\n"
            "running on it; it refuses a copy keyed with another machine key than --secret-file's, of a\n"
            "newer schema, or damaged. Both: exit 0 when done, 1 with the reason otherwise.\n\n"
            "SIGTERM or SIGINT: stop accepting, finish the requests in flight, exit 0.\n\n"
            "Exit status: 0 after such a stop; 2 for a mistake in the flags or variables; 1 when the\n"
            "start fails (a port in use, a database that waiting will not mend: a wrong password,\n"
            "role or database, a missing privilege; the log says what to do), when such a database\n"
            "failure shows later, or when requests were left unanswered at a stop. A database that\n"
            "is down or starting is waited for: reports get 503 meanwhile.\n";
    return text;
}
