#pragma once
#include "framework/Controls.h"
#include "framework/Gdi.h"

// A static text label that shows white text straight on its parent's background.
// It restores that background from a snapshot taken at its first erase, so that a
// new text or a new place leaves no trace of the old one.
class CTransparentStatic2 : public CStatic {
public:
    CTransparentStatic2() = default;

private:
    LRESULT OnSetText(WPARAM wParam, LPARAM lParam);
    LRESULT OnCtlColor(WPARAM wParam, LPARAM lParam);
    LRESULT OnEraseBkgnd(WPARAM wParam, LPARAM lParam);
    void TakeBackdrop();

    CBitmap m_bmpBackdrop;

    DECLARE_MESSAGE_MAP()
};
