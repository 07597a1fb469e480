#pragma once
#include "DisplayScale.h"
#include "framework/Controls.h"
#include "framework/Gdi.h"
#include "framework/ToolTipCtrl.h"

// An owner-drawn push button drawn from a strip of three equal frames (normal,
// pressed, hovered). While hovered it retitles and moves the dialog's caption label
// to ask for a language in the button's own language.
class CHoverButton : public CButton {
public:
    CHoverButton() = default;

    // Loads bitmap resource bitmapId as the strip, or its art drawn for the scale nearest
    // to the display's (StripArt.h), and sizes the button to one frame at the display's
    // scale, keeping its position; false when the strip is missing (the button then
    // stays as it is and draws nothing).
    bool LoadFrameStrip(WORD bitmapId);
    // The same for a display of scale.
    bool LoadFrameStrip(WORD bitmapId, const CDisplayScale& scale);
    // Gives the whole button a tool tip with tipText and activates it; null does nothing.
    void SetHoverTip(const wchar_t* tipText);

    bool PreTranslateMessage(MSG& msg) override;
    void DrawItem(const DRAWITEMSTRUCT& drawItem) override;

    // The caption label to retitle on hover, or null; not owned.
    CWnd* m_pCaptionLabel = nullptr;

private:
    void CreateTip();
    LRESULT OnMouseMove(WPARAM wParam, LPARAM lParam);
    LRESULT OnMouseLeave(WPARAM wParam, LPARAM lParam);
    LRESULT OnMouseHover(WPARAM wParam, LPARAM lParam);

    bool m_bHot = false;
    int m_nFrameWidth = 0;
    int m_nFrameHeight = 0;
    // One frame as drawn: the frame's size at 96 DPI, scaled with the display. The
    // strip's own frame is that size where art for the display's scale was loaded.
    int m_nShownWidth = 0;
    int m_nShownHeight = 0;
    CBitmap m_bmpStrip;
    bool m_bLeaveArmed = false;
    CToolTipCtrl m_tip;

    DECLARE_MESSAGE_MAP()
};
