/*
 * Gives owner-drawn buttons a virtual drawing hook, fed by the WM_DRAWITEM their parent reflects,
 * and creates static controls already tied to their object.
 */
#include "Controls.h"

// clang-format off
BEGIN_MESSAGE_MAP(CButton, CWnd)
    OnMessage<Reflected(WM_DRAWITEM), &CButton::OnReflectedDrawItem>(),
END_MESSAGE_MAP()
// clang-format on

void CButton::DrawItem(const DRAWITEMSTRUCT&)
{}

LRESULT CButton::OnReflectedDrawItem(WPARAM, LPARAM lParam)
{
    DrawItem(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
    return TRUE;
}

bool CStatic::Create(const wchar_t* text, DWORD style, const RECT& rect, CWnd& parent, UINT id)
{
    HWND hWnd = CreateWindowExW(0, L"STATIC", text, style, rect.left, rect.top, rect.right - rect.left,
                                rect.bottom - rect.top, parent.GetSafeHwnd(),
                                reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
    // On false no window is left behind, since AttachCreated destroys one it cannot take over.
    return AttachCreated(hWnd);
}
