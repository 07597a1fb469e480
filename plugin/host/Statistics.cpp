/*
 * Carries out a script's calls on one object. Property access goes to a shared state object, which
 * is also handed to the threads that send and repeat reports. CallMethod settles the name first,
 * then pops the arguments, records the game's windowed mode and calls Send or SetRepeat;
 * ClearRepeat skips those middle steps. Once a method name is known, errors are swallowed and the
 * script gets true.
 */
#include "Statistics.h"

#include "ReportFields.h"
#include "ScriptMembers.h"
#include "Workers.h"

#include <utility>

namespace {

// Copied at once, because the engine's text is valid only until the value next changes.
std::string PopText(ScriptStack* stack)
{
    return stack->Pop()->GetString();
}

// Separate statements keep the pops in argument order. Inside the make_shared call their order
// would be left to the compiler.
std::shared_ptr<StatisticsState> StateFromArguments(ScriptStack* stack)
{
    stack->ExpectParams(4);
    std::string serverUrl = PopText(stack);
    std::string chapter = PopText(stack);
    std::string language = PopText(stack);
    std::string version = PopText(stack);
    return std::make_shared<StatisticsState>(std::move(serverUrl), std::move(chapter), std::move(language),
                                             std::move(version));
}

}  // namespace

Statistics::Statistics(void* hostObject, GameObject* game, ScriptStack* stack)
    : game(game), hostObject(hostObject), state(StateFromArguments(stack))
{}

Statistics::Statistics(void* hostObject, GameObject* game)
    : game(game), hostObject(hostObject), state(std::make_shared<StatisticsState>("", "", "", ""))
{}

Statistics::~Statistics()
{
    // A sleeping repeat thread finds no interval when it wakes and ends.
    state->repeatSeconds = 0;
}

bool Statistics::SetRepeat(std::int32_t seconds)
{
    // Storing the new interval and reading the old one is a single step. Going from 0 to 30 starts
    // a thread, 30 to 60 only changes the interval, and 60 to 0 starts nothing.
    const std::int32_t before = state->repeatSeconds.exchange(seconds);
    if (before <= 0 && seconds > 0) {
        StartRepeatThread(state);
    }
    return true;
}

bool Statistics::ClearRepeat()
{
    return SetRepeat(0);
}

// True does not mean that a report arrived, only that the work was handed over.
bool Statistics::Send(std::string message)
{
    StartSendThread(state, std::move(message));
    return true;
}

bool Statistics::Send()
{
    return Send(std::string());
}

FieldMap Statistics::HardwareFields()
{
    // Without the leading :: the name would find this member and call itself without end.
    return ::HardwareFields();
}

FieldMap Statistics::GameFields()
{
    return ::GameFields(state->Windowed(), state->chapter, state->language, state->version);
}

bool Statistics::GetProperty(const char* name, ScriptValue* value)
{
    // Compares the characters, not the pointers, and case counts.
    if (name != StatisticsMembers::serverUrl) {
        return false;
    }
    value->SetString(state->ServerUrl().c_str());
    return true;
}

bool Statistics::SetProperty(const char* name, ScriptValue* value)
{
    if (name != StatisticsMembers::serverUrl) {
        return false;
    }
    state->SetServerUrl(value->GetString());
    return true;
}

bool Statistics::CallMethod(const char* name, void* /*ignored*/, ScriptStack* stack)
{
    enum class Method { Send, SetRepeat, ClearRepeat };
    Method method;
    if (name == StatisticsMembers::send) {
        method = Method::Send;
    } else if (name == StatisticsMembers::setRepeat) {
        method = Method::SetRepeat;
    } else if (name == StatisticsMembers::clearRepeat) {
        method = Method::ClearRepeat;
    } else {
        return false;  // the stack stays as it is
    }
    try {
        switch (method) {
        case Method::Send: {
            stack->ExpectParams(1);
            ScriptValue* value = stack->Pop();
            const bool isNull = value->IsNull();
            std::string message = isNull ? std::string() : value->GetString();
            // Done before the report starts, so that the state holds the current mode by then.
            RememberWindowedMode();
            return isNull ? Send() : Send(std::move(message));
        }
        case Method::SetRepeat: {
            stack->ExpectParams(1);
            const std::int32_t seconds = stack->Pop()->GetInt();
            RememberWindowedMode();
            return SetRepeat(seconds);
        }
        case Method::ClearRepeat:
            // Leaves whatever the script passed on the stack.
            return ClearRepeat();
        }
    } catch (...) {
        // Nothing about a report ever reaches the script.
    }
    // Reached only after a caught error, since each case returns.
    return true;
}

void Statistics::RememberWindowedMode()
{
    state->SetWindowed(game->ReadProperty("WindowedMode")->GetString());
}
