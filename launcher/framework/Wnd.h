#pragma once
#include "MessageMap.h"

#include <windows.h>

// A window of ours: an HWND whose messages run through this object's message map,
// attached by subclassing. The object destroys a window it still holds when it ends.
class CWnd {
public:
    CWnd() = default;
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;
    virtual ~CWnd();

    HWND GetSafeHwnd() const { return m_hWnd; }

    // Routes an existing window's messages through this object.
    bool SubclassWindow(HWND hWnd);
    // Attaches a window this object just created; destroys it when that fails.
    bool AttachCreated(HWND hWnd);

    // The object that window hWnd is attached to, or null.
    static CWnd* FromHandle(HWND hWnd);

    // Called for a message meant for this window before it is dispatched; true
    // means the message was handled and is not to be dispatched.
    virtual bool PreTranslateMessage(MSG& msg);

    // Offers msg to PreTranslateMessage of every window of ours from its target up
    // to and including top; true when one of them handled it.
    static bool WalkPreTranslateTree(HWND top, MSG& msg);

    static const CMessageMap* ClassMessageMap();

protected:
    virtual const CMessageMap* GetMessageMap() const { return ClassMessageMap(); }
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // The standard handling of the message being dispatched.
    LRESULT Default();

    HWND m_hWnd = nullptr;

private:
    static LRESULT CALLBACK SubclassProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                                         DWORD_PTR refData);
    bool Dispatch(const CMessage& msg, LRESULT& result);
    bool ReflectToChild(const CMessage& msg, LRESULT& result);

    const CMessage* m_pCurrentMsg = nullptr;
};
