/*
 * Reads the window's horizontal DPI once, at construction, and keeps 96 when no positive value can
 * be had.
 */
#include "DisplayScale.h"

#include "framework/Gdi.h"

CDisplayScale::CDisplayScale(HWND window) : m_nDpi(kDesignDpi)
{
    CClientDC dc(window);
    if (dc) {
        if (const int dpi = GetDeviceCaps(dc, LOGPIXELSX); dpi > 0)
            m_nDpi = dpi;
    }
}

RECT CDisplayScale::Apply(const RECT& rect) const
{
    return {Apply(rect.left), Apply(rect.top), Apply(rect.right), Apply(rect.bottom)};
}
