/*
 * Ties a window to a C++ object by subclassing it and keeping the object's pointer in a window
 * property. A message enters through SubclassProc; WindowProc offers it to the child it concerns,
 * then to the message maps from the most derived class to the root, and last to the default
 * procedure. WM_NCDESTROY cuts the tie, and the destructor destroys a window that is still
 * attached.
 */
#include "Wnd.h"

#include <commctrl.h>

namespace {
constexpr UINT_PTR kSubclassId = 0x53474657;  // one subclass of ours per window
// The window property that leads from a window to its object.
constexpr wchar_t kObjectProperty[] = L"Startgate.CWnd";
}  // namespace

CWnd::~CWnd()
{
    if (m_hWnd)
        DestroyWindow(m_hWnd);
}

const CMessageMap* CWnd::ClassMessageMap()
{
    // The null base ends the walk in Dispatch.
    static const CMessageMap map{nullptr, {}};
    return &map;
}

bool CWnd::AttachCreated(HWND hWnd)
{
    if (!hWnd)
        return false;
    // A failed attach destroys the window, so the caller has nothing to clean up.
    if (!SubclassWindow(hWnd)) {
        DestroyWindow(hWnd);
        return false;
    }
    return true;
}

bool CWnd::SubclassWindow(HWND hWnd)
{
    // One object per window and one window per object; a second attach would overwrite the
    // property of the first.
    if (m_hWnd || !hWnd || FromHandle(hWnd))
        return false;
    if (!SetPropW(hWnd, kObjectProperty, this))
        return false;
    if (!SetWindowSubclass(hWnd, &CWnd::SubclassProc, kSubclassId, reinterpret_cast<DWORD_PTR>(this))) {
        RemovePropW(hWnd, kObjectProperty);
        return false;
    }
    m_hWnd = hWnd;
    return true;
}

CWnd* CWnd::FromHandle(HWND hWnd)
{
    DWORD process = 0;
    // The property holds a raw pointer that means something only in the process that set it, so
    // windows of other processes give null.
    if (!hWnd || !GetWindowThreadProcessId(hWnd, &process) || process != GetCurrentProcessId())
        return nullptr;
    return static_cast<CWnd*>(GetPropW(hWnd, kObjectProperty));
}

bool CWnd::PreTranslateMessage(MSG&)
{
    return false;
}

bool CWnd::WalkPreTranslateTree(HWND top, MSG& msg)
{
    for (HWND hWnd = msg.hwnd; hWnd; hWnd = GetParent(hWnd)) {
        if (CWnd* wnd = FromHandle(hWnd); wnd && wnd->PreTranslateMessage(msg))
            return true;
        // GetParent gives the owner of a popup, so without this stop the walk would go on from a
        // dialog into its owner.
        if (hWnd == top)
            break;
    }
    return false;
}

LRESULT CALLBACK CWnd::SubclassProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR refData)
{
    auto* wnd = reinterpret_cast<CWnd*>(refData);
    LRESULT result = wnd->WindowProc(message, wParam, lParam);
    if (message == WM_NCDESTROY) {
        // The window is gone: the object lets go of it and may be reused or ended.
        RemoveWindowSubclass(hWnd, &CWnd::SubclassProc, kSubclassId);
        RemovePropW(hWnd, kObjectProperty);
        wnd->m_hWnd = nullptr;
    }
    return result;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    const CMessage msg{message, wParam, lParam};
    // A handler may cause further messages to this window before it returns. Putting the outer one
    // back lets a later Default() in that handler forward its own message.
    const CMessage* outer = m_pCurrentMsg;
    m_pCurrentMsg = &msg;
    LRESULT result = 0;
    if (!ReflectToChild(msg, result) && !Dispatch(msg, result))
        result = DefSubclassProc(m_hWnd, message, wParam, lParam);
    m_pCurrentMsg = outer;
    return result;
}

LRESULT CWnd::Default()
{
    if (!m_pCurrentMsg)
        return 0;
    return DefSubclassProc(m_hWnd, m_pCurrentMsg->message, m_pCurrentMsg->wParam, m_pCurrentMsg->lParam);
}

bool CWnd::Dispatch(const CMessage& msg, LRESULT& result)
{
    for (const CMessageMap* map = GetMessageMap(); map; map = map->base) {
        for (const CMessageEntry& entry : map->entries) {
            if (entry.message != msg.message)
                continue;
            // The low word is the control id and the high word the notification code: BN_CLICKED
            // (0) from IDCANCEL (2) arrives as wParam 2.
            if (msg.message == WM_COMMAND
                && (entry.controlId != LOWORD(msg.wParam) || entry.notifyCode != HIWORD(msg.wParam)))
                continue;
            result = entry.handler(*this, msg);
            return true;
        }
    }
    return false;
}

bool CWnd::ReflectToChild(const CMessage& msg, LRESULT& result)
{
    HWND child = nullptr;
    switch (msg.message) {
    case WM_DRAWITEM: {
        const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(msg.lParam);
        // For a menu hwndItem holds a menu handle, not a window.
        if (item->CtlType == ODT_MENU)
            return false;
        child = item->hwndItem;
        break;
    }
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORSCROLLBAR: child = reinterpret_cast<HWND>(msg.lParam); break;
    default: return false;
    }
    CWnd* wnd = FromHandle(child);
    if (!wnd || wnd == this)
        return false;
    // False when the child has no row for it, and the message then goes on to the parent's own map
    // and the default.
    return wnd->Dispatch(CMessage{Reflected(msg.message), msg.wParam, msg.lParam}, result);
}
