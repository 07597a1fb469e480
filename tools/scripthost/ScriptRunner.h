#pragma once
// Runs a script line by line on the calling thread, which plays the engine's script
// thread, and prints each command's outcome on one line.
#include "EngineObjects.h"
#include "PluginLibrary.h"
#include "ScriptLine.h"

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>

class ScriptRunner {
public:
    ScriptRunner(PluginLibrary& plugin, std::FILE* out);

    // Throws ScriptError for a fault of the script.
    void RunLine(std::string_view line);

private:
    void Info();
    void New(const std::vector<Token>& tokens);
    void Get(const std::string& name, const std::string& property);
    void Set(const std::string& name, const std::string& property, const Token& argument);
    void Call(const std::vector<Token>& tokens);
    void Delete(const std::string& name);

    const ClassDefinition& Table();
    void* Object(const std::string& name) const;
    void RequirePlugin() const;
    void Print(std::string_view line);

    PluginLibrary& plugin;
    std::FILE* out;
    ScriptThread thread;
    HostGame game;
    std::optional<ClassDefinition> table;
    std::map<std::string, void*> objects;
};
