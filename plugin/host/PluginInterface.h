#pragma once
#include "EngineInterfaces.h"

#include <cstddef>

// The records and entry points through which the engine drives a plug-in.

// The engine's record that GetPluginInfo fills. The engine's record goes on beyond
// secondVersion; the plug-in writes no further than these six bytes.
struct PluginInfo {
    char description[128];
    char firstVersion[20];
    char secondVersion[6];
};
static_assert(offsetof(PluginInfo, description) == 0);
static_assert(offsetof(PluginInfo, firstVersion) == 128);
static_assert(offsetof(PluginInfo, secondVersion) == 148);

// Results that cross to the engine are one-byte booleans.
static_assert(sizeof(bool) == 1);

// The class-table entries: plain C functions. The object handle is a Statistics object
// that the engine treats as opaque.
extern "C" {
using CreateEntry = void*(__cdecl*)(void* hostObject, GameObject* game, void* ignored, ScriptStack* stack);
using CreateDefaultEntry = void*(__cdecl*)(void* hostObject, GameObject* game);
using DestroyEntry = void(__cdecl*)(void* object);
using CallMethodEntry = bool(__cdecl*)(void* object, const char* name, void* ignored, ScriptStack* stack);
using SetPropertyEntry = bool(__cdecl*)(void* object, const char* name, ScriptValue* value);
using GetPropertyEntry = bool(__cdecl*)(void* object, const char* name, ScriptValue* value);
using Entry7 = bool(__cdecl*)(void* object, void* argument);
using Entry8 = bool(__cdecl*)(void* object, void* first, void* second, void* third);
}

// The engine's table of the eight entries for one class.
struct ClassDefinition {
    CreateEntry Create;
    CreateDefaultEntry CreateDefault;
    DestroyEntry Destroy;
    CallMethodEntry CallMethod;
    SetPropertyEntry SetProperty;
    GetPropertyEntry GetProperty;
    Entry7 entry7;
    Entry8 entry8;
};

#if defined(__i386__)
// The engine is a 32-bit process: the k-th entry lies at byte 4 * (k - 1).
static_assert(sizeof(void*) == 4);
static_assert(offsetof(ClassDefinition, Create) == 0);
static_assert(offsetof(ClassDefinition, CreateDefault) == 4);
static_assert(offsetof(ClassDefinition, Destroy) == 8);
static_assert(offsetof(ClassDefinition, CallMethod) == 12);
static_assert(offsetof(ClassDefinition, SetProperty) == 16);
static_assert(offsetof(ClassDefinition, GetProperty) == 20);
static_assert(offsetof(ClassDefinition, entry7) == 24);
static_assert(offsetof(ClassDefinition, entry8) == 28);
static_assert(sizeof(ClassDefinition) == 32);
#endif

// The plug-in's three exports.
extern "C" {
using GetPluginInfoExport = void(__cdecl*)(PluginInfo* info);
using GetSupportedClassesExport = const char*(__cdecl*)();
using GetClassDefinitionExport = void(__cdecl*)(const char* className, ClassDefinition* table);
}
