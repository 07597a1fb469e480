#include "PluginLibrary.h"

#include <stdexcept>

namespace {

template <typename Function> Function Find(HMODULE module, const char* name)
{
    FARPROC address = GetProcAddress(module, name);
    if (address == nullptr) {
        throw std::runtime_error(std::string("the plug-in does not export ") + name);
    }
    return reinterpret_cast<Function>(reinterpret_cast<void*>(address));
}

}  // namespace

PluginLibrary::PluginLibrary(const std::string& path) : module(LoadLibraryA(path.c_str()))
{
    if (module == nullptr) {
        throw std::runtime_error("cannot load " + path + " (error " + std::to_string(GetLastError()) + ")");
    }
    try {
        getPluginInfo = Find<GetPluginInfoExport>(module, "GetPluginInfo");
        getSupportedClasses = Find<GetSupportedClassesExport>(module, "GetSupportedClasses");
        getClassDefinition = Find<GetClassDefinitionExport>(module, "GetClassDefinition");
    } catch (...) {
        Unload();
        throw;
    }
}

PluginLibrary::~PluginLibrary()
{
    Unload();
}

void PluginLibrary::Unload()
{
    if (module != nullptr) {
        FreeLibrary(module);
        module = nullptr;
        getPluginInfo = nullptr;
        getSupportedClasses = nullptr;
        getClassDefinition = nullptr;
    }
}
