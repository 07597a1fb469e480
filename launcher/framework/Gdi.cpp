/*
 * Builds a screen font from a size in tenths of a point.
 */
#include "Gdi.h"

#include <cwchar>

bool CFont::CreatePointFont(int pointSizeTenths, const wchar_t* faceName)
{
    LOGFONTW font{};
    {
        CClientDC screen(nullptr);
        // Negative asks for character height, not cell height: 120 tenths at 96 DPI give -16.
        font.lfHeight = -MulDiv(pointSizeTenths, GetDeviceCaps(screen, LOGPIXELSY), 720);
    }
    font.lfCharSet = DEFAULT_CHARSET;
    wcsncpy(font.lfFaceName, faceName, LF_FACESIZE - 1);
    Attach(CreateFontIndirectW(&font));
    return GetSafeHandle() != nullptr;
}
