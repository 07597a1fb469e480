// The integrator's guide's examples, run as written: the blocks it marks (see the comment
// at the top of docs/integrators-guide.md) are taken from the guide itself, never copied
// here, and run scenario by scenario against a private PostgreSQL cluster and folder.
//
// What a studio's machines have and a test's do not is substituted, and nothing else
// (kSubstitutions below, applied to each block before it runs):
//   - the studio's folders (/etc/..., /var/..., /srv/..., /backup/...): the same paths
//     inside the scenario's folder; the package's /usr/share/tallyserver/dashboard: the
//     build's dashboard files;
//   - the ports 8080 and 8081: free loopback ports, and the studio's addresses (0.0.0.0,
//     10.0.0.x) loopback: 127.0.0.1;
//   - PostgreSQL: port 5432, primary.internal and standby.internal: the private cluster
//     and the standby made from it; `sudo -u postgres psql`: psql as its superuser,
//     postgres; `sudo -u postgres` before another command: the cluster's owner;
//   - a password in a URL (PASSWORD, READER_PASSWORD, ...): the one the test types at
//     every prompt (\password, pg_basebackup).
// Where the guide says in words what to do between blocks, the test does it: after a
// pg_basebackup it starts the copy as the standby ("then start it"). Every command runs
// with TALLYSERVER_LISTEN and TALLYSERVER_DASHBOARD set to the free ports, which a flag
// of the command's own overrides, so that a server started with the defaults stays on
// loopback too.
#include "Fixtures.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

// What the test types at every prompt, and puts in place of a URL's password.
constexpr const char* kPassword = "Guide-Typed-4711";

struct Substitution {
    std::regex pattern;
    std::string replacement;  // {name}: a value of the scenario's (Scenario::Fill)
};

const std::vector<Substitution>& Substitutions()
{
    static const std::vector<Substitution> table = {
        {std::regex("sudo -u postgres psql"), "psql -X -h 127.0.0.1 -p {primary} -U postgres"},
        {std::regex("sudo -u postgres "), "{as_postgres}"},
        {std::regex("(^|[\\s'\"=])/usr/share/tallyserver/dashboard"), "$1{dashboard_files}"},
        {std::regex("(^|[\\s'\"=])/(etc|var|srv|backup)/"), "$1{root}/$2/"},
        {std::regex("@primary\\.internal/"), "@127.0.0.1:{primary}/"},
        {std::regex("-h primary\\.internal"), "-h 127.0.0.1 -p {primary}"},
        {std::regex("@standby\\.internal/"), "@127.0.0.1:{standby}/"},
        {std::regex("127\\.0\\.0\\.1:5432\\b"), "127.0.0.1:{primary}"},
        {std::regex("\\b(0\\.0\\.0\\.0|10\\.0\\.0\\.[0-9]+):"), "127.0.0.1:"},
        {std::regex("\\b10\\.0\\.0\\.[0-9]+/32"), "127.0.0.1/32"},
        {std::regex(":8080\\b"), ":{reports}"},
        {std::regex(":8081\\b"), ":{dashboard}"},
        {std::regex(":[A-Z_]*PASSWORD@"), ":{password}@"},
    };
    return table;
}

// A marked block of the guide.
struct Block {
    std::vector<std::string> scenarios;
    std::string kind;  // "", "psql", "pg_hba" or "settings"
    std::string text;
    int line = 0;  // of its opening fence
};

std::string Trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::vector<Block> MarkedBlocks(const std::string& guidePath)
{
    std::ifstream in(guidePath);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    static const std::regex marker("<!--\\s*run:\\s*(.*?)\\s*-->");
    std::vector<Block> blocks;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch match;
        const std::string line = Trimmed(lines[i]);
        if (!std::regex_match(line, match, marker)) continue;
        Block block;
        std::istringstream words(match[1].str());
        for (std::string word; words >> word;) {
            if (word == "as") {
                words >> block.kind;
                break;
            }
            block.scenarios.push_back(word);
        }
        block.line = static_cast<int>(i + 2);
        if (i + 1 >= lines.size() || !Trimmed(lines[i + 1]).starts_with("```")) {
            ADD_FAILURE() << guidePath << ":" << i + 1 << ": a run marker not right above a fenced block";
            continue;
        }
        for (i += 2; i < lines.size() && !Trimmed(lines[i]).starts_with("```"); ++i) block.text += lines[i] + "\n";
        EXPECT_TRUE(block.kind.empty() || block.kind == "psql" || block.kind == "pg_hba" || block.kind == "settings")
            << guidePath << ":" << block.line << ": unknown kind " << block.kind;
        EXPECT_FALSE(block.scenarios.empty()) << guidePath << ":" << block.line;
        blocks.push_back(std::move(block));
    }
    return blocks;
}

// The commands of a shell block: lines joined at a trailing backslash, comments and empty
// lines left out.
std::vector<std::string> Commands(const std::string& text)
{
    std::vector<std::string> commands;
    std::string current;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const bool continued = !line.empty() && line.back() == '\\';
        current += continued ? line.substr(0, line.size() - 1) + " " : line;
        if (continued) continue;
        if (!Trimmed(current).empty() && !Trimmed(current).starts_with("#")) commands.push_back(Trimmed(current));
        current.clear();
    }
    return commands;
}

// A command that starts the server: variables, then tallyserver with flags or none.
// Gives the command with exec before the program (the test then owns the server's
// process), or nothing for any other command.
std::optional<std::string> ServerStart(const std::string& command)
{
    static const std::regex start(
        "^((?:[A-Z_][A-Z0-9_]*=(?:'[^']*'|\"[^\"]*\"|[^\\s'\"]*)\\s+)*)((?:\\S*/)?tallyserver(?:\\s+-.*)?)$");
    std::smatch match;
    if (!std::regex_match(command, match, start)) return std::nullopt;
    if (std::regex_search(command, std::regex("\\s--(help|version)\\b"))) return std::nullopt;
    return match[1].str() + "exec " + match[2].str();
}

unsigned short FreePort()
{
    const SilentListener probe;
    return probe.Port();
}

std::string Flag(const std::string& command, const std::string& flag)
{
    std::smatch match;
    if (std::regex_search(command, match, std::regex(flag + "[ =](\\S+)"))) return match[1].str();
    return {};
}

// A server a scenario started, with where it listens.
struct StartedServer {
    std::string command;
    std::string log;
    std::unique_ptr<ChildProcess> process;
    unsigned short reports = 0;
    unsigned short dashboard = 0;
    std::string tokenFile;
};

// The test run's cluster, whose superuser is postgres as on Debian, as a scenario finds
// it: without the databases and roles an earlier scenario made (its pg_hba.conf lines stay:
// they name roles no longer there).
PostgresCluster& FreshCluster()
{
    static PostgresCluster cluster("postgres");
    const std::string url = cluster.Url("postgres");
    for (const Row& row :
         PostgresCluster::Query(url,
                                "SELECT format('DROP DATABASE %I WITH (FORCE)', datname) "
                                "FROM pg_database WHERE NOT datistemplate AND datname <> 'postgres'")) {
        PostgresCluster::Query(url, *row.at(0));
    }
    for (const Row& row : PostgresCluster::Query(url,
                                                 "SELECT format('DROP ROLE %I', rolname) FROM pg_roles "
                                                 "WHERE rolname <> 'postgres' AND rolname NOT LIKE 'pg\\_%'")) {
        PostgresCluster::Query(url, *row.at(0));
    }
    return cluster;
}

class Scenario {
public:
    explicit Scenario(std::string name) : name_(std::move(name))
    {
        // What Debian's PostgreSQL package leaves: /var/lib/postgresql, the cluster owner's
        // (nobody's, when the test runs as root, as tools/pg-cluster runs it), who reaches it.
        ::chmod(root_.Path().c_str(), 0755);
        std::filesystem::create_directories(root_ / "var/lib/postgresql");
        const passwd* nobody = ::getuid() == 0 ? ::getpwnam("nobody") : nullptr;
        if (nobody != nullptr) ::chown((root_ / "var/lib/postgresql").c_str(), nobody->pw_uid, nobody->pw_gid);
        std::filesystem::create_directories(root_ / "dist/linux");
        std::filesystem::create_directories(root_ / "bin");
        std::filesystem::create_symlink(ServerBinary(), root_ / "dist/linux/tallyserver");
        std::filesystem::create_symlink(ServerBinary(), root_ / "bin/tallyserver");
        values_["root"] = root_.Path();
        values_["dashboard_files"] = (std::filesystem::path(ServerBinary()).parent_path() / "dashboard").string();
        values_["reports"] = std::to_string(FreePort());
        values_["dashboard"] = std::to_string(FreePort());
        values_["password"] = kPassword;
        values_["as_postgres"] = ::getuid() == 0 ? "runuser -u nobody -- " : "";
        values_["primary"] = values_["standby"] = "0";
    }

    ~Scenario()
    {
        for (StartedServer& server : servers_) server.process.reset();
        if (standby_) {
            ChildProcess stop({ClusterScript(), "stop", *standby_}, {}, root_ / "standby-stop.log");
            stop.Wait(60s);
        }
    }

    void Run(const Block& block)
    {
        if (primary_ == nullptr && NeedsPostgres(block)) {
            primary_ = &FreshCluster();
            values_["primary"] = primary_->Port();
        }
        const std::string text = Fill(block.text);
        if (block.kind == "psql") return RunPsql(text, block.line);
        if (block.kind == "pg_hba") return AddToHba(text, block.line);
        if (block.kind == "settings") return StartWithSettings(text, block.line);
        for (const std::string& command : Commands(text)) {
            if (const auto server = ServerStart(command)) {
                Start(*server, {}, root_.Path(), command);
            } else {
                RunCommand(command, block.line);
            }
        }
    }

    // Every server runs; a report posted to each that takes reports shows in each
    // dashboard; every server stops cleanly, and no log holds the password.
    void Check()
    {
        ASSERT_FALSE(servers_.empty()) << name_ << " starts no server";
        const std::string message = "guide test " + name_;
        for (StartedServer& server : servers_) {
            ASSERT_TRUE(server.process->Running()) << server.command << "\n" << ReadFile(server.log);
            if (server.reports != 0) {
                EXPECT_EQ(PlugInPost(server.reports, "collect", GermanBody(message)).status, 200)
                    << ReadFile(server.log);
            }
        }
        for (StartedServer& server : servers_) {
            if (server.dashboard == 0) continue;
            const std::string token = server.tokenFile.empty() ? "" : Trimmed(ReadFile(server.tokenFile));
            const std::string headers = token.empty() ? "" : "Authorization: Bearer " + token + "\r\n";
            const auto deadline = std::chrono::steady_clock::now() + 90s;
            HttpAnswer answer;
            while (std::chrono::steady_clock::now() < deadline) {
                answer = Request(server.dashboard, "GET", "/api/messages?search=guide%20test", "", headers);
                if (answer.body.find("\"text\":\"" + message + "\"") != std::string::npos) break;
                std::this_thread::sleep_for(100ms);
            }
            EXPECT_NE(answer.body.find("\"text\":\"" + message + "\""), std::string::npos)
                << server.command << " does not show the report: " << answer.status << " " << answer.body << "\n"
                << ReadFile(server.log);
        }
        for (StartedServer& server : servers_) {
            server.process->Signal(SIGTERM);
            EXPECT_EQ(server.process->Wait(60s), 0) << server.command << "\n" << ReadFile(server.log);
            const std::string log = ReadFile(server.log);
            EXPECT_NE(log.find(" stopped"), std::string::npos) << log;
            EXPECT_EQ(log.find(kPassword), std::string::npos) << "the password is logged: " << log;
        }
    }

private:
    static std::string ClusterScript() { return std::string(TALLY_ROOT_DIR) + "/tools/pg-cluster"; }

    static bool NeedsPostgres(const Block& block)
    {
        return !block.kind.empty() || block.text.find("postgres") != std::string::npos
            || block.text.find("pg_") != std::string::npos;
    }

    std::string Fill(std::string text) const
    {
        for (const Substitution& substitution : Substitutions()) {
            text = std::regex_replace(text, substitution.pattern, substitution.replacement);
        }
        for (const auto& [name, value] : values_) {
            for (auto at = text.find("{" + name + "}"); at != std::string::npos; at = text.find("{" + name + "}")) {
                text.replace(at, name.size() + 2, value);
            }
        }
        return text;
    }

    std::vector<std::string> Environment() const
    {
        const char* path = std::getenv("PATH");
        return {"PATH=" + root_ / "bin" + ":" + (path ? path : "/usr/bin:/bin"),
                "TALLYSERVER_LISTEN=127.0.0.1:" + values_.at("reports"),
                "TALLYSERVER_DASHBOARD=127.0.0.1:" + values_.at("dashboard")};
    }

    // Runs to its end with the password typed at every prompt (without a terminal of
    // its own, a prompt reads standard input); fails the test unless it exits 0.
    void RunTyped(const std::vector<std::string>& argv, const std::string& shown, int line)
    {
        const std::string log = root_ / ("command-" + std::to_string(++commands_) + ".log");
        std::vector<std::string> withSession = {"/usr/bin/setsid"};
        withSession.insert(withSession.end(), argv.begin(), argv.end());
        ChildProcess process(withSession, Environment(), log, true);
        std::string typed;
        for (int i = 0; i < 16; ++i) typed += std::string(kPassword) + "\n";
        process.WriteInput(typed);
        process.CloseInput();
        EXPECT_EQ(process.Wait(120s), 0) << "guide line " << line << ": " << shown << "\n" << ReadFile(log);
    }

    void RunCommand(const std::string& command, int line)
    {
        RunTyped({"/bin/bash", "-euo", "pipefail", "-c", "cd \"$0\"; " + command, root_.Path()}, command, line);
        static const std::regex basebackup("pg_basebackup .*-D (\\S+)");
        std::smatch match;
        if (std::regex_search(command, match, basebackup)) StartStandby(match[1].str(), line);
    }

    void RunPsql(const std::string& text, int line)
    {
        const std::string file = root_ / ("block-" + std::to_string(line) + ".sql");
        WriteFile(file, text);
        RunTyped({"/usr/bin/psql", "-X", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p", values_.at("primary"), "-U",
                  "postgres", "-f", file},
                 text, line);
    }

    void AddToHba(const std::string& text, int line)
    {
        std::ofstream(primary_->Dir() + "/data/pg_hba.conf", std::ios::app) << text;
        RunTyped({"/usr/bin/psql", "-X", "-h", "127.0.0.1", "-p", values_.at("primary"), "-U", "postgres", "-c",
                  "SELECT pg_reload_conf()"},
                 text, line);
    }

    // The guide's "then start it": the copy, started as the standby on a port of its own.
    void StartStandby(const std::string& dataFolder, int line)
    {
        const std::string folder = root_ / "standby";
        std::filesystem::create_directories(folder);
        std::filesystem::create_symlink(dataFolder, folder + "/data");
        ChildProcess start({ClusterScript(), "replica", folder, values_.at("primary")}, {}, root_ / "standby.log");
        ASSERT_EQ(start.Wait(120s), 0) << "guide line " << line << ": the standby did not start\n"
                                       << ReadFile(root_ / "standby.log");
        standby_ = folder;
        values_["standby"] = Trimmed(ReadFile(folder + "/port"));
    }

    // As the package's unit: its settings file, with these lines over it, as the
    // environment; the dashboard's token as the unit's credential.
    void StartWithSettings(const std::string& lines, int line)
    {
        std::map<std::string, std::string> settings;
        std::istringstream conf(Fill(ReadFile(std::string(TALLY_ROOT_DIR) + "/packaging/tallyserver.conf")) + lines);
        for (std::string entry; std::getline(conf, entry);) {
            entry = Trimmed(entry);
            if (entry.empty() || entry.starts_with("#")) continue;
            const auto equals = entry.find('=');
            ASSERT_NE(equals, std::string::npos) << "guide line " << line << ": " << entry;
            settings[entry.substr(0, equals)] = entry.substr(equals + 1);
        }
        const std::string state = root_ / "var/lib/tallyserver";
        std::filesystem::create_directories(state);
        std::filesystem::create_directories(root_ / "credentials");
        WriteFile(root_ / "credentials/dashboard-token", "guide-test-token-0123456789abcdef\n");
        settings["TALLYSERVER_DASHBOARD_TOKEN_FILE"] = root_ / "credentials/dashboard-token";
        std::vector<std::string> environment;
        for (const auto& [name, value] : settings) environment.push_back(name + "=" + value);
        Start("exec /usr/sbin/tallyserver", environment, state, lines);
    }

    void Start(const std::string& command, std::vector<std::string> environment, const std::string& folder,
               const std::string& shown)
    {
        StartedServer server;
        server.command = shown;
        server.log = root_ / ("server-" + std::to_string(servers_.size() + 1) + ".log");
        for (std::string& variable : Environment()) environment.push_back(variable);
        // The package's program is the one built here.
        const std::string run = std::regex_replace(command, std::regex("/usr/sbin/tallyserver"), ServerBinary());
        server.process = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/bin/bash", "-c", "cd \"$0\" && " + run, folder}, environment, server.log);
        static const std::regex reports("listening on 127\\.0\\.0\\.1:([0-9]+)");
        static const std::regex dashboard("dashboard on 127\\.0\\.0\\.1:([0-9]+)");
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::string log;
        while (std::chrono::steady_clock::now() < deadline) {
            log = ReadFile(server.log);
            std::smatch match;
            if (std::regex_search(log, match, reports)) {
                server.reports = static_cast<unsigned short>(std::stoi(match[1]));
            }
            const bool dashboardOnly = log.find("no reports received here") != std::string::npos;
            if ((server.reports != 0 || dashboardOnly)) {
                if (std::regex_search(log, match, dashboard)) {
                    server.dashboard = static_cast<unsigned short>(std::stoi(match[1]));
                }
                if (server.reports != 0 || server.dashboard != 0) break;
            }
            ASSERT_TRUE(server.process->Running()) << "the server ended: " << shown << "\n" << log;
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(server.reports != 0 || server.dashboard != 0) << "no listener within a minute: " << shown << "\n"
                                                                  << log;
        server.tokenFile = Flag(run, "--dashboard-token-file");
        for (const std::string& variable : environment) {
            if (variable.starts_with("TALLYSERVER_DASHBOARD_TOKEN_FILE=")) server.tokenFile = variable.substr(33);
        }
        if (!server.tokenFile.empty() && !server.tokenFile.starts_with("/"))
            server.tokenFile = folder + "/" + server.tokenFile;
        servers_.push_back(std::move(server));
    }

    std::string name_;
    TempDir root_;
    std::map<std::string, std::string> values_;
    PostgresCluster* primary_ = nullptr;
    std::optional<std::string> standby_;
    std::vector<StartedServer> servers_;
    int commands_ = 0;
};

std::string GuidePath()
{
    return std::string(TALLY_ROOT_DIR) + "/docs/integrators-guide.md";
}

// The scenarios the guide marks, each with its blocks in the guide's order.
std::map<std::string, std::vector<Block>> Scenarios()
{
    std::map<std::string, std::vector<Block>> scenarios;
    for (const Block& block : MarkedBlocks(GuidePath())) {
        for (const std::string& name : block.scenarios) scenarios[name].push_back(block);
    }
    return scenarios;
}

class GuideScenario : public testing::TestWithParam<std::string> {};

TEST_P(GuideScenario, RunsAsWrittenAndTakesAReport)
{
    const auto scenarios = Scenarios();
    const auto found = scenarios.find(GetParam());
    ASSERT_NE(found, scenarios.end()) << "the guide marks no block for " << GetParam();
    Scenario scenario(GetParam());
    for (const Block& block : found->second) {
        SCOPED_TRACE("guide line " + std::to_string(block.line));
        scenario.Run(block);
        if (HasFatalFailure() || HasFailure()) return;
    }
    scenario.Check();
}

std::vector<std::string> ScenarioNames()
{
    std::vector<std::string> names;
    for (const auto& [name, blocks] : Scenarios()) names.push_back(name);
    return names;
}

INSTANTIATE_TEST_SUITE_P(, GuideScenario, testing::ValuesIn(ScenarioNames()),
                         [](const testing::TestParamInfo<std::string>& info) {
                             return std::regex_replace(info.param, std::regex("[^A-Za-z0-9]"), "_");
                         });

}  // namespace
