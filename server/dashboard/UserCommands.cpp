/*
 * Carries out one command on the dashboard's people, from opening the database to the line that
 * tells the outcome. A check that the table of people exists comes first; then one case per verb
 * does its work and fills in its part of the audit entry. The verbs that change something share
 * the tail that writes and reports that entry, while the list and the refusals return before it. A
 * new password is read, checked and hashed before anything is written. A std::exception thrown on
 * the way becomes one line on report and status 1.
 */
#include "UserCommands.h"

#include "AuditLog.h"
#include "Clock.h"
#include "Export.h"
#include "People.h"
#include "Secrets.h"
#include "storage/SqlConnection.h"

#include <pwd.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <optional>

namespace {

// The terminal's echo, off while this lives.
class EchoOff {
public:
    explicit EchoOff(int fd) : fd_(fd)
    {
        // When the settings cannot be read, active_ stays false and the destructor leaves the
        // descriptor alone.
        if (::tcgetattr(fd_, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also throws away input not yet read, so keys hit before the prompt do not
        // become part of the password.
        active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff()
    {
        // Runs also when ReadPassword throws because the two entries differ; without it the user's
        // shell would be left without echo.
        if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

// One line of in without its line end; nothing at its end.
std::optional<std::string> ReadLine(std::FILE* in)
{
    std::string line;
    int c = 0;
    while ((c = std::fgetc(in)) != EOF && c != '\n') {
        line += static_cast<char>(c);
        // Bounds the memory a line can take and still lets a too long one be seen as such. With a
        // limit of 100, reading stops at 102 characters; even if the last is a '\r' and is dropped
        // below, 101 remain and ReadPassword refuses them.
        if (line.size() > kMaxPasswordLength + 1) break;
    }
    // Only an end of input with nothing before it counts as no line: an empty line gives an empty
    // string, and a last line without '\n' is returned as it is.
    if (c == EOF && line.empty()) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Throws std::runtime_error saying what is wrong with it.
std::string ReadPassword(std::FILE* in, std::ostream& report, const std::string& name)
{
    std::optional<std::string> password;
    if (::isatty(::fileno(in)) == 1) {
        const EchoOff quiet(::fileno(in));
        report << "password for " << name << ": " << std::flush;
        password = ReadLine(in);
        report << "\nthe same again: " << std::flush;
        const auto again = ReadLine(in);
        report << "\n";
        // Two ends of input compare equal, so they pass here and are caught by the check for no
        // password below.
        if (password != again) throw std::runtime_error("the two passwords differ");
    } else {
        password = ReadLine(in);
    }
    if (!password) throw std::runtime_error("no password given (on the terminal or as standard input's first line)");
    if (password->size() < kMinPasswordLength || password->size() > kMaxPasswordLength) {
        throw std::runtime_error("a password is " + std::to_string(kMinPasswordLength) + " to "
                                 + std::to_string(kMaxPasswordLength) + " characters long");
    }
    return *password;
}

std::unique_ptr<SqlConnection> Open(const Settings& settings)
{
    SqlOptions options;
    options.location = settings.database;
    options.purpose = "tallyserver command";
    options.lockWait = std::chrono::seconds(30);
    return OpenSqlConnection(options);
}

}  // namespace

std::string CommandLineActor()
{
    const passwd* user = ::getpwuid(::geteuid());
    // The name is that of the effective user, so a command run through sudo as root is logged as
    // root's. A user id without a passwd entry leaves plain "command line".
    return std::string("command line") + (user != nullptr ? std::string(" (") + user->pw_name + ")" : "");
}

int RunUserCommand(const UserCommand& command, const Settings& settings, std::FILE* in, std::ostream& out,
                   std::ostream& report)
{
    using Verb = UserCommand::Verb;
    try {
        const auto db = Open(settings);
        try {
            // Whether a row comes back does not matter: an empty table passes, and a DatabaseError
            // is taken to mean that there is no table.
            db->Query("SELECT 1 FROM dashboard_people LIMIT 1");
        } catch (const DatabaseError&) {
            report << "tallyserver: " << db->Name() << " has no table of people yet (start tallyserver on it once)\n";
            return 1;
        }
        AuditEntry entry;
        entry.at = NowMillis();
        entry.actor = CommandLineActor();
        entry.subject = command.name;
        switch (command.verb) {
        case Verb::List:
            for (const Person& person : People(*db)) {
                out << person.name << "\t" << RoleName(person.role) << "\tadded " << IsoTime(person.madeAt)
                    << "\tchanged " << IsoTime(person.changedAt) << "\n";
            }
            // A list changes nothing, so it returns before the audit entry is written.
            return 0;
        case Verb::Add: {
            // Looked up before the password is asked for, so that nobody types one twice only to
            // be refused.
            if (FindPerson(*db, command.name)) {
                report << "tallyserver: there is already a person named " << command.name << "\n";
                return 1;
            }
            const std::string hash = HashPassword(ReadPassword(in, report, command.name), settings.passwordCost);
            // The command must carry a role for this verb and for Verb::Role: it is dereferenced
            // without a check.
            AddPerson(*db, command.name, *command.role, hash);
            entry.action = "person added";
            entry.detail = RoleName(*command.role);
            break;
        }
        case Verb::Remove:
            // The result tells whether there was such a person, so no lookup is needed first.
            if (!RemovePerson(*db, command.name)) {
                report << "tallyserver: there is no person named " << command.name << "\n";
                return 1;
            }
            entry.action = "person removed";
            break;
        case Verb::Password: {
            if (!FindPerson(*db, command.name)) {
                report << "tallyserver: there is no person named " << command.name << "\n";
                return 1;
            }
            const std::string hash = HashPassword(ReadPassword(in, report, command.name), settings.passwordCost);
            SetPassword(*db, command.name, hash);
            entry.action = "password changed";
            break;
        }
        case Verb::Role: {
            // Read before SetRole, because the audit detail names the old role as well as the new
            // one.
            const auto person = FindPerson(*db, command.name);
            if (!person) {
                report << "tallyserver: there is no person named " << command.name << "\n";
                return 1;
            }
            SetRole(*db, command.name, *command.role);
            entry.action = "role changed";
            entry.detail = std::string(RoleName(person->role)) + " to " + std::string(RoleName(*command.role));
            break;
        }
        }
        // Reached only when the change went through; a refused command has returned by now and
        // leaves no entry.
        Audit(*db, entry);
        report << entry.action << ": " << command.name << "\n";
        return 0;
    } catch (const std::exception& error) {
        report << "tallyserver: " << error.what() << "\n";
        return 1;
    }
}
