#pragma once
// The plug-in as the engine loads it: the library and its three exports.
#include "Handles.h"
#include "PluginInterface.h"

#include <string>

class PluginLibrary {
public:
    // Throws std::runtime_error when the library or one of its exports is missing.
    explicit PluginLibrary(const std::string& path);
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    bool Loaded() const { return module.valid(); }
    // FreeLibrary, as an engine does when it lets go of the plug-in.
    void Unload();

    GetPluginInfoExport getPluginInfo = nullptr;
    GetSupportedClassesExport getSupportedClasses = nullptr;
    GetClassDefinitionExport getClassDefinition = nullptr;

private:
    UniqueModule module;
};
