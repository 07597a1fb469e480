/*
 * Backs the pointers that the host hands to a plug-in: values, the arguments of a call and the
 * game's properties. Calls through the plug-in's interfaces check the thread first, but a wrong
 * thread only draws a warning and the call goes on. Stack and game own their values and give out
 * raw pointers, which stay good as long as their owner lives.
 */
#include "EngineObjects.h"

#include <charconv>
#include <cstdio>

void ScriptThread::Check() const
{
    if (GetCurrentThreadId() != id) {
        std::fputs("warning: engine called from a worker thread\n", stderr);
        std::fflush(stderr);
    }
}

const char* HostValue::GetString()
{
    // The result is copied into text, so the pointer survives a later SetString and lasts until
    // the next GetString on this value. Null reads as an empty text.
    thread.Check();
    if (const auto* number = std::get_if<std::int32_t>(&value)) {
        text = std::to_string(*number);
    } else if (const auto* string = std::get_if<std::string>(&value)) {
        text = *string;
    } else {
        text.clear();
    }
    return text.c_str();
}

std::int32_t HostValue::GetInt()
{
    thread.Check();
    if (const auto* number = std::get_if<std::int32_t>(&value)) {
        return *number;
    }
    // from_chars leaves this 0 alone when it fails: "12abc" gives 12, while "abc" and
    // "99999999999" give 0.
    std::int32_t result = 0;
    if (const auto* string = std::get_if<std::string>(&value)) {
        // Leading digits count, as in a script language's loose conversion.
        std::from_chars(string->data(), string->data() + string->size(), result);
    }
    return result;
}

bool HostValue::IsNull()
{
    thread.Check();
    return std::holds_alternative<std::monostate>(value);
}

void HostValue::SetString(const char* newText)
{
    thread.Check();
    value = std::string(newText);
}

HostStack::HostStack(const ScriptThread& thread, const std::vector<Value>& arguments) : thread(thread)
{
    // Pushed in reverse, so that Pop, which takes from the back, returns the first argument first.
    for (auto it = arguments.rbegin(); it != arguments.rend(); ++it) {
        values.push_back(std::make_unique<HostValue>(thread, *it));
    }
}

void HostStack::ExpectParams(int n)
{
    thread.Check();
    const std::size_t wanted = n > 0 ? static_cast<std::size_t>(n) : 0;
    // Arguments beyond the count are dropped, missing ones become null; either way at the
    // end of the argument list, which lies at the bottom.
    if (values.size() > wanted) {
        // Arguments 1, 2, 3 lie as 3, 2, 1; with two wanted, the 3 at the front goes.
        values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() - wanted));
    }
    while (values.size() < wanted) {
        values.insert(values.begin(), std::make_unique<HostValue>(thread));
    }
}

ScriptValue* HostStack::Pop()
{
    thread.Check();
    if (values.empty()) {
        popped.push_back(std::make_unique<HostValue>(thread));
    } else {
        popped.push_back(std::move(values.back()));
        values.pop_back();
    }
    return popped.back().get();
}

HostGame::HostGame(const ScriptThread& thread) : thread(thread)
{
    properties.emplace("WindowedMode", std::make_unique<HostValue>(thread, std::string("false")));
}

ScriptValue* HostGame::ReadProperty(const char* name)
{
    thread.Check();
    std::lock_guard guard(lock);
    // An unknown name gets a slot here and then a null value, so the caller receives a value and
    // not a null pointer.
    auto& slot = properties[name];
    if (!slot) {
        slot = std::make_unique<HostValue>(thread);
    }
    return slot.get();
}

void HostGame::SetWindowedMode(Value value)
{
    std::lock_guard guard(lock);
    // The constructor made this entry, so at() finds it. Changing the value in place keeps
    // pointers from ReadProperty valid.
    properties.at("WindowedMode")->Set(std::move(value));
}
