/*
 * Starts the script host as a child process, with a command line built from two environment
 * variables, feeds it a script and collects its exit code and output.
 */
#include "ScriptHost.h"

#include <vector>

namespace {

std::wstring HostCommandLine(std::initializer_list<std::string> extraArguments)
{
    std::wstring line =
        CommandLine({WindowsPathFromEnvironment("TALLY_SCRIPTHOST"), WindowsPathFromEnvironment("TALLY_PLUGIN")});
    for (const std::string& argument : extraArguments) {
        // CommandLine gets one argument at a time here, so the space between arguments has to be
        // added by hand.
        line += L" " + CommandLine({argument});
    }
    return line;
}

}  // namespace

ScriptHost::ScriptHost() : child(HostCommandLine({}))
{}

ScriptHost::ScriptHost(std::initializer_list<std::string> extraArguments) : child(HostCommandLine(extraArguments))
{}

ScriptResult ScriptHost::Finish(std::chrono::milliseconds timeout)
{
    child.CloseInput();
    ScriptResult result;
    result.exitCode = child.Wait(timeout);
    // Read after the wait, so that what the host writes while it is ending is included.
    result.out = child.Out();
    result.err = child.Err();
    return result;
}

ScriptResult RunScript(const std::string& script)
{
    ScriptHost host;
    host.Run(script);
    return host.Finish();
}
