#pragma once
#include "Wnd.h"

// A push button; owner-drawn buttons draw themselves in DrawItem, which the parent
// hands back to the button.
class CButton : public CWnd {
public:
    virtual void DrawItem(const DRAWITEMSTRUCT& drawItem);

private:
    LRESULT OnReflectedDrawItem(WPARAM wParam, LPARAM lParam);

    DECLARE_MESSAGE_MAP()
};

// A static text control.
class CStatic : public CWnd {
public:
    // Creates the control as a child of parent; rect is in parent's client pixels.
    bool Create(const wchar_t* text, DWORD style, const RECT& rect, CWnd& parent, UINT id);
};
