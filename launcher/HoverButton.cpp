/*
 * Shows one frame of a three-frame strip, chosen by the pressed state and by the pointer's tracked
 * position. LoadFrameStrip comes first: DrawItem paints nothing without a strip, and SetHoverTip
 * takes its tool rectangle from the client area at that moment. OnMouseMove arms one tracking
 * request; the hover message it brings sets m_bHot and retitles the label, the leave message
 * clears both flags, and both handlers invalidate the button so that the frame is chosen again.
 */
#include "HoverButton.h"

#include "StripArt.h"

#include <commctrl.h>

#include <iterator>
#include <utility>

namespace {
struct CaptionRow {
    int controlId;
    const wchar_t* text;
    int x;  // the label's new left edge in the dialog's client pixels at 96 DPI
};

// What the caption label asks while a language's button is hovered.
// clang-format off
constexpr CaptionRow kCaptions[] = {
    {1001, L"Select Language", 220},
    {1002, L"S\u00e9lectionnez la langue", 190},
    {1003, L"Selecciona un Lenguaje", 190},
    {1004, L"\u9009\u62e9\u8bed\u8a00", 260},
    {1005, L"Scegli la lingua", 230},
    {1006, L"W\u00e4hlen Sie eine Sprache", 180},
    {1007, L"Selecione Linguagem", 210},
};
// clang-format on
constexpr int kCaptionTop = 27;  // at 96 DPI
constexpr UINT_PTR kToolId = 1;
// Short enough that the hovered frame and the caption follow almost as soon as the pointer enters.
constexpr DWORD kHoverMilliseconds = 1;

const CaptionRow* CaptionFor(int controlId)
{
    for (const CaptionRow& row : kCaptions) {
        if (row.controlId == controlId)
            return &row;
    }
    return nullptr;
}
}  // namespace

// clang-format off
BEGIN_MESSAGE_MAP(CHoverButton, CButton)
    OnMessage<WM_MOUSEMOVE, &CHoverButton::OnMouseMove>(),
    OnMessage<WM_MOUSELEAVE, &CHoverButton::OnMouseLeave>(),
    OnMessage<WM_MOUSEHOVER, &CHoverButton::OnMouseHover>(),
END_MESSAGE_MAP()
// clang-format on

bool CHoverButton::LoadFrameStrip(WORD bitmapId)
{
    return LoadFrameStrip(bitmapId, CDisplayScale(m_hWnd));
}

bool CHoverButton::LoadFrameStrip(WORD bitmapId, const CDisplayScale& scale)
{
    CStripArt art = LoadStripArt(bitmapId, scale);
    // Tested before any member is assigned, so a failed load keeps the earlier strip and sizes.
    if (!art.bitmap.GetSafeHandle())
        return false;
    m_bmpStrip = std::move(art.bitmap);
    const SIZE size = m_bmpStrip.GetSize();
    // Integer division: a strip 302 pixels wide gives frames of 100, and its last two columns are
    // never drawn.
    m_nFrameWidth = size.cx / 3;
    m_nFrameHeight = size.cy;
    // Taken from the 96 DPI design, not the loaded art: a design 300 wide is shown 150 wide per
    // frame at 144 DPI.
    m_nShownWidth = scale.Apply(art.designSize.cx / 3);
    m_nShownHeight = scale.Apply(art.designSize.cy);
    SetWindowPos(m_hWnd, HWND_TOP, 0, 0, m_nShownWidth, m_nShownHeight, SWP_NOMOVE | SWP_NOOWNERZORDER);
    return true;
}

void CHoverButton::CreateTip()
{
    // Both SetHoverTip and PreTranslateMessage come through here, so an existing tip is kept.
    if (m_tip.GetSafeHwnd())
        return;
    if (m_tip.Create(*this))
        m_tip.Activate(false);
}

void CHoverButton::SetHoverTip(const wchar_t* tipText)
{
    if (!tipText)
        return;
    CreateTip();
    // The tool is added once; later calls change its text but keep the first rectangle.
    if (m_tip.GetToolCount() == 0) {
        RECT client{};
        GetClientRect(m_hWnd, &client);
        m_tip.AddTool(*this, tipText, client, kToolId);
    }
    m_tip.UpdateTipText(tipText, *this, kToolId);
    m_tip.Activate(true);
}

bool CHoverButton::PreTranslateMessage(MSG& msg)
{
    CreateTip();
    m_tip.RelayEvent(msg);
    return CButton::PreTranslateMessage(msg);
}

void CHoverButton::DrawItem(const DRAWITEMSTRUCT& drawItem)
{
    if (!m_bmpStrip.GetSafeHandle())
        return;
    CMemoryDC strip(drawItem.hDC);
    CSelectObject selected(strip, m_bmpStrip);
    // With frames 100 wide the source starts at 0 for normal, 100 for pressed and 200 for hovered.
    int sourceX = 0;
    if (drawItem.itemState & ODS_SELECTED)
        sourceX = m_nFrameWidth;  // pressed wins over hovered
    else if (m_bHot)
        sourceX = 2 * m_nFrameWidth;
    if (m_nShownWidth == m_nFrameWidth && m_nShownHeight == m_nFrameHeight) {
        BitBlt(drawItem.hDC, 0, 0, m_nFrameWidth, m_nFrameHeight, strip, sourceX, 0, SRCCOPY);
        return;
    }
    // No art for this scale: the nearest frame stretched smoothly (halftone), no pixels
    // dropped or repeated.
    const int oldMode = SetStretchBltMode(drawItem.hDC, HALFTONE);
    POINT oldOrigin{};
    // GDI asks for the brush origin to be set after choosing HALFTONE; otherwise the brush may be
    // misaligned.
    SetBrushOrgEx(drawItem.hDC, 0, 0, &oldOrigin);
    StretchBlt(drawItem.hDC, 0, 0, m_nShownWidth, m_nShownHeight, strip, sourceX, 0, m_nFrameWidth, m_nFrameHeight,
               SRCCOPY);
    SetBrushOrgEx(drawItem.hDC, oldOrigin.x, oldOrigin.y, nullptr);
    SetStretchBltMode(drawItem.hDC, oldMode);
}

LRESULT CHoverButton::OnMouseMove(WPARAM, LPARAM)
{
    // One request per entry: the caption changes once each time the pointer enters.
    if (!m_bLeaveArmed) {
        TRACKMOUSEEVENT track{};
        track.cbSize = sizeof track;
        track.dwFlags = TME_HOVER | TME_LEAVE;
        track.hwndTrack = m_hWnd;
        track.dwHoverTime = kHoverMilliseconds;
        // When tracking fails the flag stays false, and the next move tries again.
        m_bLeaveArmed = _TrackMouseEvent(&track) != FALSE;
    }
    return Default();
}

LRESULT CHoverButton::OnMouseLeave(WPARAM, LPARAM)
{
    // A delivered leave message ends the tracking request, so the next entry must arm a new one.
    m_bLeaveArmed = false;
    m_bHot = false;
    InvalidateRect(m_hWnd, nullptr, TRUE);
    return 0;
}

LRESULT CHoverButton::OnMouseHover(WPARAM, LPARAM)
{
    if (m_pCaptionLabel) {
        if (const CaptionRow* row = CaptionFor(GetDlgCtrlID(m_hWnd))) {
            HWND label = m_pCaptionLabel->GetSafeHwnd();
            // At 144 DPI a left edge of 220 becomes 330, and the top of 27 becomes 41, rounded
            // from 40.5.
            const CDisplayScale scale(m_hWnd);
            SetWindowTextW(label, row->text);
            SetWindowPos(label, nullptr, scale.Apply(row->x), scale.Apply(kCaptionTop), 0, 0,
                         SWP_NOSIZE | SWP_NOZORDER);
        }
    }
    m_bHot = true;
    InvalidateRect(m_hWnd, nullptr, TRUE);
    return 1;
}
