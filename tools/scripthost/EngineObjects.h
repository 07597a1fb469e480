#pragma once
// The stand-in engine's script values, script stack and game object.
#include "EngineInterfaces.h"

#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

// A script value: null, an integer or a text.
using Value = std::variant<std::monostate, std::int32_t, std::string>;

// The thread that runs the script, as the engine's script thread does. Engine objects
// used on any other thread say so on standard error.
class ScriptThread {
public:
    ScriptThread() : id(GetCurrentThreadId()) {}
    void Check() const;

private:
    DWORD id;
};

class HostValue final : public ScriptValue {
public:
    explicit HostValue(const ScriptThread& thread, Value value = {}) : thread(thread), value(std::move(value)) {}

    const char* GetString() override;
    std::int32_t GetInt() override;
    bool IsNull() override;
    void SetString(const char* text) override;

    // The host's own view, without the thread check.
    const Value& Get() const { return value; }
    void Set(Value newValue) { value = std::move(newValue); }

private:
    const ScriptThread& thread;
    Value value;
    std::string text;  // what GetString last handed out
};

// The arguments of one call. Popped values stay alive as long as the stack.
class HostStack final : public ScriptStack {
public:
    HostStack(const ScriptThread& thread, const std::vector<Value>& arguments);

    void ExpectParams(int n) override;
    ScriptValue* Pop() override;

    std::size_t Size() const { return values.size(); }

private:
    const ScriptThread& thread;
    std::vector<std::unique_ptr<HostValue>> values;  // the first argument at the back, on top
    std::vector<std::unique_ptr<HostValue>> popped;
};

class HostGame final : public GameObject {
public:
    explicit HostGame(const ScriptThread& thread);

    ScriptValue* ReadProperty(const char* name) override;

    // What "WindowedMode" reads from now on.
    void SetWindowedMode(Value value);

private:
    const ScriptThread& thread;
    std::mutex lock;  // a faulty plug-in may read from a worker
    std::map<std::string, std::unique_ptr<HostValue>> properties;
};
