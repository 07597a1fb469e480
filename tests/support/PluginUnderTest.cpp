/*
 * Loads a plug-in library and drives its Statistics class through the table that
 * getClassDefinition fills in. Each call wraps its arguments in a HostStack or HostValue on the
 * one script thread, and these last only as long as the call. Unload empties the table, so objects
 * have to be destroyed before it.
 */
#include "PluginUnderTest.h"

#include "ChildProcess.h"
#include "ProcessGauge.h"

#include <stdexcept>

namespace {

std::string PathFrom(const char* variable)
{
    const std::string path = WindowsPathFromEnvironment(variable);
    if (path.empty()) {
        throw std::runtime_error(std::string(variable) + " is not set");
    }
    return path;
}

std::wstring FileName(const std::string& path)
{
    // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so a bare file name is
    // kept whole.
    const std::string name = path.substr(path.find_last_of("\\/") + 1);
    return std::wstring(name.begin(), name.end());
}

}  // namespace

PluginUnderTest::PluginUnderTest(const char* pathVariable)
    : moduleName(FileName(PathFrom(pathVariable))), library(PathFrom(pathVariable))
{
    library.getClassDefinition("Statistics", &table);
    game.SetWindowedMode(std::int32_t{1});
}

PluginUnderTest::~PluginUnderTest() = default;

void* PluginUnderTest::Create(const std::string& serverUrl, const std::string& chapter, const std::string& language,
                              const std::string& version)
{
    HostStack stack(thread, {serverUrl, chapter, language, version});
    return table.Create(nullptr, &game, nullptr, &stack);
}

void PluginUnderTest::Destroy(void* object)
{
    table.Destroy(object);
}

bool PluginUnderTest::Call(void* object, const char* method, const std::vector<Value>& arguments)
{
    HostStack stack(thread, arguments);
    return table.CallMethod(object, method, nullptr, &stack);
}

bool PluginUnderTest::SetServerUrl(void* object, const std::string& url)
{
    HostValue value(thread, url);
    return table.SetProperty(object, "ServerUrl", &value);
}

void PluginUnderTest::Unload()
{
    library.Unload();
    // The entries came from the library, which may be unmapped by now, so none is kept for a later
    // call.
    table = ClassDefinition{};
}

bool PluginUnderTest::Mapped() const
{
    // GetModuleHandleW adds no reference, so asking doesn't keep the library loaded.
    return GetModuleHandleW(moduleName.c_str()) != nullptr;
}

HMODULE PluginUnderTest::Module() const
{
    return GetModuleHandleW(moduleName.c_str());
}

std::size_t PluginUnderTest::Threads() const
{
    return ThreadsStartedIn(Module());
}
