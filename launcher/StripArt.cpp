#include "StripArt.h"

#include "PngResource.h"

#include <cstdlib>
#include <cstring>

namespace {
struct LargerArt {
    int percent;
    const wchar_t* type;
};
constexpr LargerArt kLargerArt[] = {{150, L"PNG150"}, {200, L"PNG200"}};
constexpr int kDesignPercent = 100;

// How far art drawn for percent is from the display's scale, in a common unit.
int Distance(int percent, int dpi)
{
    return std::abs(percent * CDisplayScale::kDesignDpi - dpi * 100);
}

// The width and height in a bitmap resource's header, without making the bitmap.
SIZE BitmapResourceSize(HMODULE module, WORD bitmapId)
{
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(bitmapId), RT_BITMAP);
    const void* data = found ? LockResource(LoadResource(module, found)) : nullptr;
    BITMAPINFOHEADER header{};
    if (!data || SizeofResource(module, found) < sizeof header)
        return {0, 0};
    std::memcpy(&header, data, sizeof header);
    if (header.biSize < sizeof header)
        return {0, 0};  // an older header, which the strips do not have
    return {header.biWidth, std::abs(header.biHeight)};
}
}  // namespace

CStripArt LoadStripArt(WORD bitmapId, const CDisplayScale& scale)
{
    HMODULE module = GetModuleHandleW(nullptr);
    CStripArt art;
    const LargerArt* nearest = nullptr;
    int nearestPercent = kDesignPercent;
    for (const LargerArt& larger : kLargerArt) {
        // Ascending: a tie goes to the later, larger one.
        if (Distance(larger.percent, scale.Dpi()) <= Distance(nearestPercent, scale.Dpi())
            && FindResourceW(module, MAKEINTRESOURCEW(bitmapId), larger.type)) {
            nearest = &larger;
            nearestPercent = larger.percent;
        }
    }
    if (nearest) {
        art.designSize = BitmapResourceSize(module, bitmapId);
        if (art.designSize.cx > 0 && art.designSize.cy > 0)
            art.bitmap = LoadPngResource(module, MAKEINTRESOURCEW(bitmapId), nearest->type);
        if (art.bitmap.GetSafeHandle())
            return art;
    }
    // The art at 96 DPI, also where the larger art could not be made.
    HANDLE image = LoadImageW(module, MAKEINTRESOURCEW(bitmapId), IMAGE_BITMAP, 0, 0, LR_LOADMAP3DCOLORS);
    art.bitmap.Attach(static_cast<HBITMAP>(image));
    art.designSize = art.bitmap.GetSize();
    return art;
}
