#pragma once
#include <windows.h>

#include <span>

class CWnd;

// A message as the window procedure received it.
struct CMessage {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

// Messages a parent hands back to the child control they are about (owner draw,
// colour queries) arrive at the child as Reflected(message).
inline constexpr UINT kReflectedBase = WM_APP + 0x3000;
constexpr UINT Reflected(UINT message)
{
    return kReflectedBase + message;
}

// One row of a message map: a message (or a control's command) and its handler.
struct CMessageEntry {
    UINT message;
    UINT notifyCode;  // WM_COMMAND rows only
    UINT controlId;  // WM_COMMAND rows only
    LRESULT (*handler)(CWnd& wnd, const CMessage& msg);
};

// A class's message map; rows not found here are looked up in the base class's map.
struct CMessageMap {
    const CMessageMap* base;
    std::span<const CMessageEntry> entries;
};

namespace message_map_detail {
template <class F> struct MemberOf;
template <class T, class R, class... A> struct MemberOf<R (T::*)(A...)> {
    using Class = T;
};
template <auto Handler> using ClassOf = typename MemberOf<decltype(Handler)>::Class;
}  // namespace message_map_detail

// Row for a window message; the handler is LRESULT T::Handler(WPARAM, LPARAM).
template <UINT Message, auto Handler> constexpr CMessageEntry OnMessage()
{
    using T = message_map_detail::ClassOf<Handler>;
    return {Message, 0, 0, [](CWnd& wnd, const CMessage& msg) -> LRESULT {
                return (static_cast<T&>(wnd).*Handler)(msg.wParam, msg.lParam);
            }};
}

// Row for a notification (e.g. BN_CLICKED) from the child control controlId; the
// handler is void T::Handler().
template <UINT NotifyCode, UINT ControlId, auto Handler> constexpr CMessageEntry OnCommand()
{
    using T = message_map_detail::ClassOf<Handler>;
    return {WM_COMMAND, NotifyCode, ControlId, [](CWnd& wnd, const CMessage&) -> LRESULT {
                (static_cast<T&>(wnd).*Handler)();
                return 0;
            }};
}

// Declares the message map of a window class.
#define DECLARE_MESSAGE_MAP()                                                                                          \
public:                                                                                                                \
    static const CMessageMap* ClassMessageMap();                                                                       \
                                                                                                                       \
protected:                                                                                                             \
    const CMessageMap* GetMessageMap() const override                                                                  \
    {                                                                                                                  \
        return ClassMessageMap();                                                                                      \
    }

// Defines it:
//   BEGIN_MESSAGE_MAP(CMyButton, CButton)
//       OnMessage<WM_MOUSEMOVE, &CMyButton::OnMouseMove>(),
//   END_MESSAGE_MAP()
#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                                                         \
    const CMessageMap* theClass::ClassMessageMap()                                                                     \
    {                                                                                                                  \
        using MapBase = baseClass;                                                                                     \
        static const CMessageEntry entries[] = {
#define END_MESSAGE_MAP()                                                                                              \
    }                                                                                                                  \
    ;                                                                                                                  \
    static const CMessageMap map{MapBase::ClassMessageMap(), entries};                                                 \
    return &map;                                                                                                       \
    }
