#pragma once
// scripthost.exe driving the plug-in, with its script fed line by line through standard
// input, so that a test can wait for what it expects before it ends the script.
#include "ChildProcess.h"

#include <chrono>
#include <optional>
#include <string>

struct ScriptResult {
    std::optional<DWORD> exitCode;  // nothing when it didn't end in time
    std::string out;
    std::string err;
};

class ScriptHost {
public:
    // The programs named by TALLY_SCRIPTHOST and TALLY_PLUGIN; extra arguments follow.
    ScriptHost();
    explicit ScriptHost(std::initializer_list<std::string> extraArguments);

    void Run(const std::string& lines) { child.Write(lines); }
    // Ends the script (end of input) and waits for the host to exit. Generous: an
    // emulated 32-bit Wine process now and then takes tens of seconds to end.
    ScriptResult Finish(std::chrono::milliseconds timeout = std::chrono::seconds(60));

private:
    ChildProcess child;
};

// Runs a whole script and waits for the host to exit.
ScriptResult RunScript(const std::string& script);
