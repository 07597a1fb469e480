// The three functions that the engine finds by name (see Tallyhook.def).
#include "ClassTable.h"
#include "PluginInterface.h"
#include "ScriptMembers.h"

#include <windows.h>

#include <cstdio>

extern "C" {

// Loading and unloading need nothing: objects set themselves up.
BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD /*reason*/, LPVOID /*reserved*/)
{
    return TRUE;
}

// Writes the three texts and their NULs; every other byte of the record stays as it was.
void __cdecl GetPluginInfo(PluginInfo* info)
{
    std::snprintf(info->description, sizeof info->description, "%s", "Statistics Plugins");
    std::snprintf(info->firstVersion, sizeof info->firstVersion, "%d.%d.%d", 1, 6, 1);
    std::snprintf(info->secondVersion, sizeof info->secondVersion, "%d.%d.%d", 0, 1, 0);
}

const char* __cdecl GetSupportedClasses()
{
    return StatisticsMembers::className.data();  // a literal: NUL-terminated
}

void __cdecl GetClassDefinition(const char* className, ClassDefinition* table)
{
    if (className == StatisticsMembers::className) {
        FillStatisticsClass(*table);
    }
}

}  // extern "C"
