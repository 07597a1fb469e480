#pragma once
#include "Wnd.h"

// A tool-tip window with tools on rectangles of other windows.
class CToolTipCtrl : public CWnd {
public:
    // A popup tool tip owned by owner, with extra style bits style.
    bool Create(CWnd& owner, DWORD style = 0);
    void Activate(bool active);
    // A tool on rect of window, with identifier toolId and text text.
    bool AddTool(CWnd& window, const wchar_t* text, const RECT& rect, UINT_PTR toolId);
    void UpdateTipText(const wchar_t* text, CWnd& window, UINT_PTR toolId);
    int GetToolCount() const;
    // Hands a mouse message meant for a tool's window to the tool tip.
    void RelayEvent(MSG& msg);
};
