#pragma once
// A plug-in library loaded into the test process as the engine loads it, driven through
// its class table with the stand-in engine's objects on this (the script) thread.
#include "EngineObjects.h"
#include "PluginLibrary.h"

#include <string>
#include <vector>

class PluginUnderTest {
public:
    // The library named by an environment variable that the build sets.
    explicit PluginUnderTest(const char* pathVariable);
    ~PluginUnderTest();
    PluginUnderTest(const PluginUnderTest&) = delete;
    PluginUnderTest& operator=(const PluginUnderTest&) = delete;

    // A Statistics object made with the four creation texts; the test destroys it.
    void* Create(const std::string& serverUrl, const std::string& chapter, const std::string& language,
                 const std::string& version);
    void Destroy(void* object);
    bool Call(void* object, const char* method, const std::vector<Value>& arguments);
    bool SetServerUrl(void* object, const std::string& url);

    // FreeLibrary; the library stays mapped while a worker still holds it.
    void Unload();
    // Whether the library is still mapped into the process.
    bool Mapped() const;
    // The library, while it is mapped.
    HMODULE Module() const;
    // Its threads still alive: workers and the name lookups they wait for (0 once it is
    // unmapped).
    std::size_t Threads() const;

private:
    std::wstring moduleName;
    ScriptThread thread;
    HostGame game{thread};
    PluginLibrary library;
    ClassDefinition table{};
};

// The texts of Value arguments.
inline Value Text(std::string text)
{
    return Value(std::move(text));
}
