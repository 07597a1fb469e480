#pragma once
#include <windows.h>

// The launcher's art and pixel positions are made for a 96 DPI display. The program is
// DPI-aware, so on a scaled display the system stretches nothing: the dialog grows with
// its font, and these pixel quantities must grow with it, by the display's DPI / 96.
class CDisplayScale {
public:
    // The DPI of the display that window is drawn on.
    explicit CDisplayScale(HWND window);
    explicit CDisplayScale(int dpi) : m_nDpi(dpi) {}

    int Dpi() const { return m_nDpi; }
    // pixels at 96 DPI, in pixels at this scale; unchanged at 96 DPI.
    int Apply(int pixels) const { return MulDiv(pixels, m_nDpi, kDesignDpi); }
    RECT Apply(const RECT& rect) const;

    static constexpr int kDesignDpi = 96;

private:
    int m_nDpi;
};
