#pragma once
#include "EngineInterfaces.h"
#include "FieldMap.h"
#include "StatisticsState.h"

#include <cstdint>
#include <memory>
#include <string>

// The script class "Statistics": where reports go, three texts that every report
// carries, and the repeat interval. Every report is built and posted on a worker thread.
class Statistics {
public:
    // Creation with the script's four arguments: server URL, chapter, language, version.
    Statistics(void* hostObject, GameObject* game, ScriptStack* stack);
    // Creation without arguments: all texts empty.
    Statistics(void* hostObject, GameObject* game);
    virtual ~Statistics();
    Statistics(const Statistics&) = delete;
    Statistics& operator=(const Statistics&) = delete;

    virtual bool SetRepeat(std::int32_t seconds);
    virtual bool ClearRepeat();
    virtual bool Send(std::string message);
    virtual bool Send();
    virtual FieldMap HardwareFields();
    virtual FieldMap GameFields();

    // The script surface behind the class table; names compare byte for byte.
    bool GetProperty(const char* name, ScriptValue* value);
    bool SetProperty(const char* name, ScriptValue* value);
    bool CallMethod(const char* name, void* ignored, ScriptStack* stack);

private:
    // Reads the game's "WindowedMode" on the script thread for the reports to come.
    void RememberWindowedMode();

    GameObject* game;
    void* hostObject;  // stored, never read
    std::shared_ptr<StatisticsState> state;
};
