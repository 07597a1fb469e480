/*
 * Runs script commands one line at a time against the loaded plug-in. RunLine splits the line and
 * picks the command; commands on objects look up the plug-in's pointer by name and call through
 * its class table, which is fetched on first use and kept until unload. Results go to out, and
 * hints about unknown members go to err. Faults in the script are thrown as ScriptError for the
 * caller to report. The object map, the cached table and the class name carry state from line to
 * line.
 */
#include "ScriptRunner.h"

#include "ScriptMembers.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <span>

namespace {

void ExpectCount(const std::vector<Token>& tokens, std::size_t count, const char* usage)
{
    // The count includes the command word itself, so "get NAME PROPERTY" is 3.
    if (tokens.size() != count) {
        throw ScriptError(std::string("usage: ") + usage);
    }
}

bool IsName(const std::string& name)
{
    // The cast matters because the ctype functions are undefined for negative char values, which
    // bytes above 0x7F can be.
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) {
        return false;
    }
    for (const char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') {
            return false;
        }
    }
    return true;
}

// A text field of the engine's record, read no further than its width.
std::string_view RecordText(const unsigned char* record, std::size_t offset, std::size_t width)
{
    const char* text = reinterpret_cast<const char*>(record + offset);
    // A field with no terminator gives exactly width characters. The view borrows the record's
    // memory, so the record must outlive it.
    return std::string_view(text, strnlen(text, width));
}

// The spans only borrow the name lists, which must outlive them.
struct ClassMembers {
    std::span<const std::string_view> properties;
    std::span<const std::string_view> methods;
};

// The members of the classes this engine knows by name; nothing for others.
std::optional<ClassMembers> KnownMembers(std::string_view className)
{
    if (className == StatisticsMembers::className) {
        return ClassMembers{StatisticsMembers::properties, StatisticsMembers::methods};
    }
    return std::nullopt;
}

bool EqualIgnoringCase(std::string_view a, std::string_view b)
{
    // Ranges of different length compare unequal, so a mere prefix does not match.
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// What to tell a script that named a member the class does not have; empty when the class
// has it (the plug-in refused it for another reason).
std::string UnknownMemberNote(std::string_view className, bool isMethod, std::string_view name)
{
    const std::string kind = isMethod ? "method" : "property";
    std::string note = std::string(className) + " has no " + kind + " '" + std::string(name) + "'";
    const auto known = KnownMembers(className);
    // Without a member list for the class there is nothing to compare with, so the plain note has
    // to do.
    if (!known) {
        return note;
    }
    const auto same = isMethod ? known->methods : known->properties;
    const auto other = isMethod ? known->properties : known->methods;
    // The exact match must be tested before the loop below, which would otherwise report a correct
    // name as differing in case.
    if (std::ranges::find(same, name) != same.end()) {
        return {};
    }
    for (const std::string_view member : same) {
        if (EqualIgnoringCase(member, name)) {
            return note + "; its " + kind + " '" + std::string(member)
                + "' differs only in case (names are case-sensitive)";
        }
    }
    // The name may belong to the other kind, such as a property used with call; the hint then
    // names the commands that fit it.
    for (const std::string_view member : other) {
        if (EqualIgnoringCase(member, name)) {
            return note + "; '" + std::string(member)
                + (isMethod ? "' is its property (get, set)" : "' is its method (call)");
        }
    }
    // The last resort lists what the class does have, in the singular when there is just one.
    note += same.size() == 1 ? "; its " + kind + ": " : (isMethod ? "; its methods: " : "; its properties: ");
    for (std::size_t i = 0; i < same.size(); ++i) {
        note += (i == 0 ? "" : ", ") + std::string(same[i]);
    }
    return note;
}

}  // namespace

// The thread that constructs the runner becomes the script thread, so RunLine must be called on
// that same thread or the engine objects will warn.
ScriptRunner::ScriptRunner(PluginLibrary& plugin, std::FILE* out, std::FILE* err)
    : plugin(plugin), out(out), err(err), game(thread)
{}

void ScriptRunner::RunLine(std::string_view line)
{
    // Counted before anything can return or throw, so that blank lines, comments and faulty lines
    // keep the number in step with the script.
    ++lineNumber;
    const std::vector<Token> tokens = SplitLine(line);
    if (tokens.empty()) {
        return;
    }
    const std::string& command = ToWord(tokens[0]);
    if (command == "info") {
        ExpectCount(tokens, 1, "info");
        Info();
    } else if (command == "new") {
        New(tokens);
    } else if (command == "get") {
        ExpectCount(tokens, 3, "get NAME PROPERTY");
        Get(ToWord(tokens[1]), ToWord(tokens[2]));
    } else if (command == "set") {
        ExpectCount(tokens, 4, "set NAME PROPERTY VALUE");
        Set(ToWord(tokens[1]), ToWord(tokens[2]), tokens[3]);
    } else if (command == "call") {
        Call(tokens);
    } else if (command == "delete") {
        ExpectCount(tokens, 2, "delete NAME");
        Delete(ToWord(tokens[1]));
    } else if (command == "windowed") {
        ExpectCount(tokens, 2, "windowed VALUE");
        // This touches only the host's game object, so it works after unload too.
        game.SetWindowedMode(ToValue(tokens[1]));
        Print("ok");
    } else if (command == "sleep") {
        ExpectCount(tokens, 2, "sleep MILLISECONDS");
        const std::int32_t ms = ToInteger(tokens[1]);
        // Cast to the unsigned DWORD, -1 would become 4294967295, which Sleep takes as INFINITE.
        if (ms < 0) {
            throw ScriptError("bad argument: a sleep of negative length");
        }
        Sleep(static_cast<DWORD>(ms));
    } else if (command == "unload") {
        ExpectCount(tokens, 1, "unload");
        RequirePlugin();
        plugin.Unload();
        // The table holds addresses inside the library, so it goes with it. Names stay in the
        // object map, but using them now ends in RequirePlugin's error.
        table.reset();
        Print("unloaded");
    } else {
        throw ScriptError("unknown command '" + command + "'");
    }
}

void ScriptRunner::Info()
{
    RequirePlugin();
    // Larger than the plug-in needs, and marked, as an engine's record would be.
    unsigned char record[256];
    // The fill leaves no stray zeros, so a field that the plug-in did not terminate shows up in
    // the output.
    std::memset(record, 0xCC, sizeof record);
    plugin.getPluginInfo(reinterpret_cast<PluginInfo*>(record));
    Print("description: " + std::string(RecordText(record, 0, 128)));
    Print("version1: " + std::string(RecordText(record, 128, 20)));
    // The fields start at 0, 128 and 128 + 20 = 148. The last one is bounded only by the end of
    // the record, 256 - 148 = 108 bytes.
    Print("version2: " + std::string(RecordText(record, 148, sizeof record - 148)));
    const char* classes = plugin.getSupportedClasses();
    // Appending a null pointer to a std::string is undefined, hence the test.
    Print(std::string("classes: ") + (classes != nullptr ? classes : ""));
}

void ScriptRunner::New(const std::vector<Token>& tokens)
{
    // Two tokens mean no arguments, six mean exactly four; nothing in between is accepted.
    if (tokens.size() != 2 && tokens.size() != 6) {
        throw ScriptError("usage: new NAME [VALUE VALUE VALUE VALUE]");
    }
    const std::string& name = ToWord(tokens[1]);
    if (!IsName(name)) {
        throw ScriptError("bad object name '" + name + "'");
    }
    // Checked before the plug-in creates anything, because emplace would keep the old entry and
    // the new pointer would be lost.
    if (objects.count(name) != 0) {
        throw ScriptError("object '" + name + "' exists already");
    }
    std::vector<Value> arguments;
    // Arguments are converted before the plug-in is called, so a bad one leaves no object behind.
    for (std::size_t i = 2; i < tokens.size(); ++i) {
        arguments.push_back(ToValue(tokens[i]));
    }
    const ClassDefinition& entries = Table();
    void* object = nullptr;
    if (arguments.empty()) {
        object = entries.CreateDefault(this, &game);
    } else {
        // The stack lives only for this block, so values popped by the plug-in are gone once
        // Create has returned.
        HostStack stack(thread, arguments);
        object = entries.Create(this, &game, nullptr, &stack);
    }
    // A null result is stored too: the name is then taken, and Object can tell a null object from
    // an unknown one.
    objects.emplace(name, object);
    Print(name + (object != nullptr ? " = object" : " = null"));
}

void ScriptRunner::Get(const std::string& name, const std::string& property)
{
    void* object = Object(name);
    // Starts as null for the plug-in to fill. If it returns true without setting anything, the
    // output is true with an empty text.
    HostValue value(thread);
    if (Table().GetProperty(object, property.c_str(), &value)) {
        const Value& result = value.Get();
        std::string text;
        if (const auto* number = std::get_if<std::int32_t>(&result)) {
            text = std::to_string(*number);
        } else if (const auto* string = std::get_if<std::string>(&result)) {
            text = *string;
        }
        Print("true " + Quote(text));
    } else {
        Print("false");
        NoteUnknownMember(false, property);
    }
}

void ScriptRunner::Set(const std::string& name, const std::string& property, const Token& argument)
{
    void* object = Object(name);
    // A malformed argument throws here, before the plug-in sees the call.
    HostValue value(thread, ToValue(argument));
    const bool handled = Table().SetProperty(object, property.c_str(), &value);
    Print(handled ? "true" : "false");
    if (!handled) {
        NoteUnknownMember(false, property);
    }
}

void ScriptRunner::Call(const std::vector<Token>& tokens)
{
    if (tokens.size() < 3) {
        throw ScriptError("usage: call NAME METHOD [VALUE ...]");
    }
    void* object = Object(ToWord(tokens[1]));
    const std::string& method = ToWord(tokens[2]);
    std::vector<Value> arguments;
    for (std::size_t i = 3; i < tokens.size(); ++i) {
        arguments.push_back(ToValue(tokens[i]));
    }
    HostStack stack(thread, arguments);
    const bool handled = Table().CallMethod(object, method.c_str(), nullptr, &stack);
    // The size after the call shows what the method left unpopped: three arguments and a single
    // Pop, without ExpectParams, print stack=2.
    Print(std::string(handled ? "true" : "false") + " stack=" + std::to_string(stack.Size()));
    if (!handled) {
        NoteUnknownMember(true, method);
    }
}

void ScriptRunner::Delete(const std::string& name)
{
    // Searched directly and not through Object, so that a name holding null can be deleted as
    // well.
    const auto it = objects.find(name);
    if (it == objects.end()) {
        throw ScriptError("unknown object '" + name + "'");
    }
    Table().Destroy(it->second);
    // Erased only after Destroy; if Table throws because the plug-in is unloaded, the entry stays.
    objects.erase(it);
    Print("deleted");
}

const ClassDefinition& ScriptRunner::Table()
{
    RequirePlugin();
    if (!table) {
        const char* classes = plugin.getSupportedClasses();
        // Copied into the runner, since NoteUnknownMember needs the name after this call.
        className = classes != nullptr ? classes : "";
        // Zeroed first, so that an entry the plug-in leaves unfilled is null and caught by the
        // test below.
        ClassDefinition entries{};
        plugin.getClassDefinition(className.c_str(), &entries);
        if (!entries.Create || !entries.CreateDefault || !entries.Destroy || !entries.CallMethod || !entries.SetProperty
            || !entries.GetProperty || !entries.entry7 || !entries.entry8) {
            throw ScriptError("the plug-in filled no class table for its class");
        }
        // Stored only once complete, so after a failure the next command asks the plug-in again.
        // The returned reference holds until unload resets the table.
        table = entries;
    }
    return *table;
}

void* ScriptRunner::Object(const std::string& name) const
{
    const auto it = objects.find(name);
    if (it == objects.end()) {
        throw ScriptError("unknown object '" + name + "'");
    }
    if (it->second == nullptr) {
        throw ScriptError("object '" + name + "' is null");
    }
    return it->second;
}

void ScriptRunner::RequirePlugin() const
{
    if (!plugin.Loaded()) {
        throw ScriptError("the plug-in is unloaded");
    }
}

void ScriptRunner::Print(std::string_view text)
{
    // Written by length, because a string_view need not end in a zero.
    std::fwrite(text.data(), 1, text.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
}

void ScriptRunner::NoteUnknownMember(bool isMethod, const std::string& name)
{
    // className is set by Table, which Get, Set and Call have each gone through before they come
    // here. An empty note means that the class does have the member, and nothing is printed.
    const std::string note = UnknownMemberNote(className, isMethod, name);
    if (!note.empty()) {
        std::fprintf(err, "scripthost: line %d: %s\n", lineNumber, note.c_str());
        std::fflush(err);
    }
}
