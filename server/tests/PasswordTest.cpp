// No output of the server holds a database password: every kind of server (ingest,
// dashboard alone, both) and every command that --help lists, each given a password in
// every database URL it takes, when all goes well and when the database refuses or is
// not there. The commands are read from --help, so that a new one is run here too.
#include "Fixtures.h"
#include "dashboard/Filter.h"

#include <regex>
#include <sstream>

namespace {

using namespace std::chrono_literals;

// Both need percent-encoding in a URL; the test looks for their first words, which
// either form holds.
constexpr const char* kWriterWord = "Wombat";
constexpr const char* kReaderWord = "Numbat";
const std::string kWriterPassword = "Wombat@Sec/71";
const std::string kReaderPassword = "Numbat#Rd93";
const std::string kWriterInUrl = "Wombat%40Sec%2F71";
const std::string kReaderInUrl = "Numbat%23Rd93";

// A run of the program: its arguments and what it wrote, both streams.
struct Output {
    std::string what;
    std::optional<int> code;
    std::string text;
};

void ExpectNoPassword(const Output& output)
{
    for (const char* word : {kWriterWord, kReaderWord}) {
        EXPECT_EQ(output.text.find(word), std::string::npos) << output.what << " shows a password:\n" << output.text;
    }
}

// Splits text at sep.
std::vector<std::string> Split(const std::string& text, char sep)
{
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, sep);) parts.push_back(part);
    return parts;
}

// The commands of --help's usage lines ("machine export|forget" gives two), each with
// the arguments it needs: the first of each choice, placeholders filled from values.
struct HelpCommand {
    std::vector<std::string> args;
    bool sqliteOnly;  // its usage takes "--database FILE": a PostgreSQL URL is refused (exit 2)
};

std::vector<HelpCommand> CommandsOfHelp(const std::map<std::string, std::string>& values)
{
    const TempDir dir;
    ChildProcess help({ServerBinary(), "--help"}, {}, dir / "help");
    EXPECT_EQ(help.Wait(30s), 0);
    static const std::regex usage("\\s*(?:usage|or): tallyserver (.*)");
    std::vector<HelpCommand> commands;
    std::istringstream lines(ReadFile(dir / "help"));
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (!std::regex_match(line, match, usage)) continue;
        std::vector<std::vector<std::string>> forms = {{}};
        std::vector<std::string> arguments;
        bool otherChoice = false;  // the value of a flag not chosen ("HASH|--message TEXT")
        for (const std::string& word : Split(match[1].str(), ' ')) {
            if (word.empty()) continue;
            if (word.starts_with("[")) break;  // optional from here on
            const std::vector<std::string> choices = Split(word, '|');
            const std::string& first = choices.front();
            if (otherChoice && !first.starts_with("-")) continue;
            otherChoice = choices.size() > 1 && choices.back().starts_with("-");
            if (first.starts_with("-")) {
                arguments.push_back(first);
            } else if (!arguments.empty()) {
                const auto value = values.find(first);
                EXPECT_NE(value, values.end()) << "no value here for " << first << " in: " << line;
                arguments.push_back(value == values.end() ? first : value->second);
            } else {
                std::vector<std::vector<std::string>> longer;
                for (const auto& form : forms) {
                    for (const std::string& choice : Split(word, '|')) {
                        longer.push_back(form);
                        longer.back().push_back(choice);
                    }
                }
                forms = std::move(longer);
            }
        }
        if (forms.front().empty()) continue;  // the server itself, run below
        // user's other verbs ask for a password or change people; list opens the database as they do.
        std::erase_if(forms, [](const auto& form) { return form.size() > 1 && form[0] == "user" && form[1] != "list"; });
        if (forms.empty()) continue;
        const bool sqliteOnly = line.find("--database FILE") != std::string::npos;
        for (auto& form : forms) {
            form.insert(form.end(), arguments.begin(), arguments.end());
            commands.push_back({form, sqliteOnly});
        }
    }
    return commands;
}

class Runs {
public:
    explicit Runs(std::vector<std::string> environment) : environment_(std::move(environment)) {}

    // Runs to its end.
    Output Command(const std::vector<std::string>& args)
    {
        const std::string log = dir_ / ("run-" + std::to_string(++runs_));
        std::vector<std::string> argv = {ServerBinary()};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess process(argv, environment_, log);
        Output output{Joined(args), process.Wait(120s), ""};
        output.text = ReadFile(log);
        return output;
    }

    // Starts a server; visit talks to it; then it is stopped.
    Output Server(const std::vector<std::string>& args, const std::function<void(TestServer&)>& visit)
    {
        std::vector<std::string> argv = {"--secret-file", KeyFile()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::optional<int> code;
        std::string text;
        {
            TestServer server(database_, argv, environment_);
            visit(server);
            code = server.Stop(SIGTERM);
            text = server.Log();
        }
        EXPECT_EQ(code, 0) << text;
        return {Joined(args), code, text};
    }

    void SetDatabase(std::string database) { database_ = std::move(database); }
    std::string KeyFile() const { return dir_ / "machine.key"; }

private:
    static std::string Joined(const std::vector<std::string>& args)
    {
        std::string text = "tallyserver";
        for (const std::string& arg : args) text += " " + arg;
        return text;
    }

    TempDir dir_;
    std::vector<std::string> environment_;
    std::string database_;
    int runs_ = 0;
};

TEST(Passwords, NoServerKindOrCommandShowsAPasswordOfItsUrls)
{
    const TestDatabase database(DatabaseKind::Postgres);
    database.Execute("CREATE ROLE pw_writer LOGIN PASSWORD '" + kWriterPassword
                     + "'; GRANT CREATE ON SCHEMA public TO pw_writer; "
                       "CREATE ROLE pw_reader LOGIN PASSWORD '"
                     + kReaderPassword + "'");
    const std::string writer = database.LocationAs("pw_writer:" + kWriterInUrl);
    const std::string reader = database.LocationAs("pw_reader:" + kReaderInUrl);
    const std::string wrongWriter = database.LocationAs("pw_writer:Wombat-Wrong");
    const std::string wrongReader = database.LocationAs("pw_reader:Numbat-Wrong");
    // A port where nothing listens (a moment ago a listener's): the URL is named in the
    // refusal.
    const unsigned short closed = SilentListener().Port();
    std::string away = writer;
    away.replace(away.rfind(':'), away.rfind('/') - away.rfind(':'), ":" + std::to_string(closed));

    Runs runs({"TALLYSERVER_DATABASE=" + writer, "TALLYSERVER_DASHBOARD_DATABASE=" + reader});
    std::vector<Output> outputs;
    const auto report = [](TestServer& server) {
        EXPECT_EQ(PlugInPost(server.Port(), "collect", GermanBody("privacy request PW-1")).status, 200) << server.Log();
    };
    const auto look = [](TestServer& server) {
        // The reader may not read yet: the answer says so, and the log too.
        EXPECT_EQ(Request(server.DashboardPort(), "GET", "/api/summary").status, 503) << server.Log();
    };
    // Flags (which TestServer gives) and variables alike: the URL is the variable's
    // here, the flag's in the first run.
    runs.SetDatabase(writer);
    outputs.push_back(runs.Server({"--dashboard-database", reader}, [&](TestServer& server) {
        report(server);
        look(server);
    }));
    outputs.push_back(runs.Server({"--no-dashboard"}, report));
    outputs.push_back(runs.Server({"--no-ingest"}, look));
    {
        const TempDir dir;
        ChildProcess refused({ServerBinary(), "--listen", "127.0.0.1:0", "--dashboard", "127.0.0.1:0", "--database",
                              wrongWriter, "--secret-file", dir / "machine.key"},
                             {}, dir / "log");
        outputs.push_back({"a server refused", refused.Wait(60s), ReadFile(dir / "log")});
        EXPECT_EQ(outputs.back().code, 1) << outputs.back().text;
    }
    outputs.push_back(runs.Server({"--no-ingest", "--dashboard-database", wrongReader}, look));
    outputs.push_back(runs.Server({"--no-ingest", "--dashboard-database", away}, look));

    // Every command of --help, with the key of the servers above, on the database they
    // stored into, then on the wrong password and on no database at all.
    const std::map<std::string, std::string> values = {
        {"HASH", "3c8e6cd3c9ad5e6f1d0c6a5c3f6b6b47"},
        {"TEXT", "privacy request PW-1"},
        {"YYYY-MM-DD", DayText(Today())},
        {"N", "30"},
    };
    const auto commands = CommandsOfHelp(values);
    EXPECT_GE(commands.size(), 3u) << "--help names machine export, machine forget and expire";
    for (const std::string& url : {writer, wrongWriter, away}) {
        for (const HelpCommand& command : commands) {
            std::vector<std::string> args = command.args;
            args.insert(args.end(), {"--database", url, "--secret-file", runs.KeyFile()});
            outputs.push_back(runs.Command(args));
            const int expected = command.sqliteOnly ? 2 : url == writer ? 0 : 1;
            EXPECT_EQ(outputs.back().code, expected) << outputs.back().what << "\n" << outputs.back().text;
        }
    }
    for (const Output& output : outputs) ExpectNoPassword(output);
}

}  // namespace
