/*
 * Drives a failover cluster by running the pg-ha script once for each operation. Tool builds the
 * command line and Run executes it, so a script that fails surfaces as an exception carrying its
 * error output. The host list printed at the start is kept for the URLs, while leader and standby
 * are asked afresh each time.
 */
#include "HaCluster.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace {

// Runs a command and gives its standard output; throws with its error output when it fails.
std::string Run(const std::string& command, const std::string& errors)
{
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>" + errors).c_str(), "r"), ::pclose);
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string out;
    char chunk[256];
    while (const std::size_t got = std::fread(chunk, 1, sizeof chunk, pipe.get())) out.append(chunk, got);
    // release() keeps the unique_ptr from closing the pipe twice. The errors file is read only
    // after the command has ended.
    if (::pclose(pipe.release()) != 0) throw std::runtime_error(command + " failed: " + ReadFile(errors));
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

}  // namespace

// dir_ is declared before hosts_, so the folder exists when Tool uses it here.
HaCluster::HaCluster() : hosts_(Tool("start"))
{}

HaCluster::~HaCluster()
{
    try {
        Tool("stop");
    } catch (const std::exception&) {
        // Its folder goes anyway.
    }
}

std::string HaCluster::Tool(const std::string& args) const
{
    // The folder goes between verb and arguments: "kill node2" runs "pg-ha kill DIR node2".
    const std::string verb = args.substr(0, args.find(' '));
    return Run(std::string(TALLY_ROOT_DIR) + "/tools/pg-ha " + verb + " " + dir_.Path()
                   + (verb.size() < args.size() ? args.substr(verb.size()) : ""),
               dir_ / "errors");
}

std::string HaCluster::Url(const std::string& database, const std::string& attributes) const
{
    return "postgresql://tally@" + hosts_ + "/" + database + "?target_session_attrs=" + attributes;
}

std::string HaCluster::Leader() const
{
    return Tool("leader");
}

std::string HaCluster::SyncStandby() const
{
    return Tool("sync");
}

void HaCluster::Kill(const std::string& node) const
{
    Tool("kill " + node);
}

std::string HaCluster::AwaitNewLeader(const std::string& old, std::chrono::seconds within) const
{
    return Tool("wait-leader " + old + " " + std::to_string(within.count()));
}
