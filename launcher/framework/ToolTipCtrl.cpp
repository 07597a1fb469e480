/*
 * Drives the common controls' tool-tip window by sending it messages. The window handle and the
 * tool id together identify a tool, so UpdateTipText needs the same pair that AddTool was given.
 * Create has to succeed first, as the other methods send to the window it attaches.
 */
#include "ToolTipCtrl.h"

#include <commctrl.h>

namespace {
TTTOOLINFOW ToolInfo(CWnd& window, UINT_PTR toolId, const wchar_t* text)
{
    // The flags stay 0, so uId is a plain number and the tool tip does not subclass the tool's
    // window; it learns of the mouse through RelayEvent.
    TTTOOLINFOW info{};
    info.cbSize = sizeof info;
    info.hwnd = window.GetSafeHwnd();
    info.uId = toolId;
    info.lpszText = const_cast<wchar_t*>(text);
    return info;
}
}  // namespace

bool CToolTipCtrl::Create(CWnd& owner, DWORD style)
{
    HWND hWnd =
        CreateWindowExW(0, TOOLTIPS_CLASSW, nullptr, WS_POPUP | style, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                        CW_USEDEFAULT, owner.GetSafeHwnd(), nullptr, GetModuleHandleW(nullptr), nullptr);
    return AttachCreated(hWnd);
}

void CToolTipCtrl::Activate(bool active)
{
    SendMessageW(m_hWnd, TTM_ACTIVATE, active, 0);
}

bool CToolTipCtrl::AddTool(CWnd& window, const wchar_t* text, const RECT& rect, UINT_PTR toolId)
{
    TTTOOLINFOW info = ToolInfo(window, toolId, text);
    info.rect = rect;
    return SendMessageW(m_hWnd, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&info)) != 0;
}

void CToolTipCtrl::UpdateTipText(const wchar_t* text, CWnd& window, UINT_PTR toolId)
{
    TTTOOLINFOW info = ToolInfo(window, toolId, text);
    SendMessageW(m_hWnd, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&info));
}

int CToolTipCtrl::GetToolCount() const
{
    return static_cast<int>(SendMessageW(m_hWnd, TTM_GETTOOLCOUNT, 0, 0));
}

void CToolTipCtrl::RelayEvent(MSG& msg)
{
    SendMessageW(m_hWnd, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&msg));
}
