/*
 * Paints a label that has no background of its own. The colour query sets white text on a hollow
 * brush, and each erase after the snapshot copies the saved piece of the parent back under the
 * text. A text change lets the control store the text first, then forces that erase and paint.
 */
#include "TransparentStatic2.h"

// clang-format off
BEGIN_MESSAGE_MAP(CTransparentStatic2, CStatic)
    OnMessage<WM_SETTEXT, &CTransparentStatic2::OnSetText>(),
    OnMessage<Reflected(WM_CTLCOLORSTATIC), &CTransparentStatic2::OnCtlColor>(),
    OnMessage<WM_ERASEBKGND, &CTransparentStatic2::OnEraseBkgnd>(),
END_MESSAGE_MAP()
// clang-format on

LRESULT CTransparentStatic2::OnSetText(WPARAM, LPARAM)
{
    const LRESULT result = Default();
    // Erase and paint before returning, so the new text shows at once.
    InvalidateRect(m_hWnd, nullptr, TRUE);
    UpdateWindow(m_hWnd);
    return result;
}

LRESULT CTransparentStatic2::OnCtlColor(WPARAM wParam, LPARAM)
{
    HDC dc = reinterpret_cast<HDC>(wParam);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(255, 255, 255));
    return reinterpret_cast<LRESULT>(GetStockObject(NULL_BRUSH));
}

void CTransparentStatic2::TakeBackdrop()
{
    HWND parent = GetParent(m_hWnd);
    RECT rect{};
    GetWindowRect(m_hWnd, &rect);
    // Screen to parent client coordinates, which the parent's client DC uses: left 110 with the
    // parent's client area starting at 100 becomes 10.
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&rect), 2);
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    CClientDC parentDC(parent);
    CMemoryDC backdrop(parentDC);
    // Made from the parent's DC, because a new memory DC holds a monochrome bitmap and one
    // compatible with it would lose the colours.
    m_bmpBackdrop.Attach(CreateCompatibleBitmap(parentDC, width, height));
    CSelectObject selected(backdrop, m_bmpBackdrop);
    BitBlt(backdrop, 0, 0, width, height, parentDC, rect.left, rect.top, SRCCOPY);
}

LRESULT CTransparentStatic2::OnEraseBkgnd(WPARAM wParam, LPARAM)
{
    if (!m_bmpBackdrop.GetSafeHandle()) {
        // The first erase only takes the snapshot; the parent's own painting still
        // shows under the label.
        TakeBackdrop();
        return TRUE;
    }
    HDC dc = reinterpret_cast<HDC>(wParam);
    RECT client{};
    GetClientRect(m_hWnd, &client);
    CMemoryDC backdrop(dc);
    CSelectObject selected(backdrop, m_bmpBackdrop);
    BitBlt(dc, 0, 0, client.right, client.bottom, backdrop, 0, 0, SRCCOPY);
    return TRUE;
}
