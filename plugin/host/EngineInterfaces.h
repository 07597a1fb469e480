#pragma once
#include <cstdint>

// The engine's objects as the plug-in uses them. The engine implements them and lends
// them for the length of a call; the plug-in never deletes one (hence the protected,
// non-virtual destructors).

// One script value.
class ScriptValue {
public:
    // NUL-terminated narrow text, never null; valid until the value next changes.
    virtual const char* GetString() = 0;
    virtual std::int32_t GetInt() = 0;
    virtual bool IsNull() = 0;
    // The value keeps its own copy of text.
    virtual void SetString(const char* text) = 0;

protected:
    ~ScriptValue() = default;
};

// The arguments of one script call; the first value popped is the first argument.
class ScriptStack {
public:
    // Fixes the number of arguments to n, so that n values can be popped.
    virtual void ExpectParams(int n) = 0;
    // Never null.
    virtual ScriptValue* Pop() = 0;

protected:
    ~ScriptStack() = default;
};

// The running game.
class GameObject {
public:
    // Never null; owned by the engine.
    virtual ScriptValue* ReadProperty(const char* name) = 0;

protected:
    ~GameObject() = default;
};
