#include "ClassTable.h"

#include "Statistics.h"

// The entries hand over to the Statistics object. No error may travel back into the
// engine: what fails here answers null or false.

namespace {

void* __cdecl Create(void* hostObject, GameObject* game, void* /*ignored*/, ScriptStack* stack)
{
    try {
        return new Statistics(hostObject, game, stack);
    } catch (...) {
        return nullptr;
    }
}

void* __cdecl CreateDefault(void* hostObject, GameObject* game)
{
    try {
        return new Statistics(hostObject, game);
    } catch (...) {
        return nullptr;
    }
}

void __cdecl Destroy(void* object)
{
    // The engine owns the object from creation to here.
    delete static_cast<Statistics*>(object);
}

bool __cdecl CallMethod(void* object, const char* name, void* ignored, ScriptStack* stack)
{
    return static_cast<Statistics*>(object)->CallMethod(name, ignored, stack);
}

bool __cdecl SetProperty(void* object, const char* name, ScriptValue* value)
{
    try {
        return static_cast<Statistics*>(object)->SetProperty(name, value);
    } catch (...) {
        return false;
    }
}

bool __cdecl GetProperty(void* object, const char* name, ScriptValue* value)
{
    try {
        return static_cast<Statistics*>(object)->GetProperty(name, value);
    } catch (...) {
        return false;
    }
}

bool __cdecl AcceptEntry7(void* /*object*/, void* /*argument*/)
{
    return true;
}

bool __cdecl AcceptEntry8(void* /*object*/, void* /*first*/, void* /*second*/, void* /*third*/)
{
    return true;
}

}  // namespace

void FillStatisticsClass(ClassDefinition& table)
{
    table.Create = Create;
    table.CreateDefault = CreateDefault;
    table.Destroy = Destroy;
    table.CallMethod = CallMethod;
    table.SetProperty = SetProperty;
    table.GetProperty = GetProperty;
    table.entry7 = AcceptEntry7;
    table.entry8 = AcceptEntry8;
}
