#pragma once
// Runs a script line by line on the calling thread, which plays the engine's script
// thread, and prints each command's outcome on one line. A member name that the plug-in
// does not know gets a note on the error stream, naming the members that exist.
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
    ScriptRunner(PluginLibrary& plugin, std::FILE* out, std::FILE* err);

    // Runs the script's next line. Throws ScriptError for a fault of the script.
    void RunLine(std::string_view line);
    // The number of the line run last, from 1.
    int LineNumber() const { return lineNumber; }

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
    void Print(std::string_view text);
    // After the plug-in refused a member: the note that names the ones that exist.
    void NoteUnknownMember(bool isMethod, const std::string& name);

    PluginLibrary& plugin;
    std::FILE* out;
    std::FILE* err;
    int lineNumber = 0;
    ScriptThread thread;
    HostGame game;
    std::optional<ClassDefinition> table;
    std::string className;
    std::map<std::string, void*> objects;
};
