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
    if (!module) {
        throw std::runtime_error("cannot load " + path + " (error " + std::to_string(GetLastError()) + ")");
    }
    // A missing export throws, and the library goes with the half-made object.
    getPluginInfo = Find<GetPluginInfoExport>(module.get(), "GetPluginInfo");
    getSupportedClasses = Find<GetSupportedClassesExport>(module.get(), "GetSupportedClasses");
    getClassDefinition = Find<GetClassDefinitionExport>(module.get(), "GetClassDefinition");
}

void PluginLibrary::Unload()
{
    module.reset();
    getPluginInfo = nullptr;
    getSupportedClasses = nullptr;
    getClassDefinition = nullptr;
}
