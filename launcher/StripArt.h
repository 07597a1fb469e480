#pragma once
#include "DisplayScale.h"
#include "framework/Gdi.h"

#include <windows.h>

// A button strip's art for a display scale. The bitmap resource is the art at 96 DPI;
// a strip may also be drawn for 150 % and 200 %, as a PNG resource of the bitmap's id
// and of type "PNG150" or "PNG200". The nearest scale present is the one loaded, a tie
// going to the larger one (scaled down it loses less than scaled up), as Windows
// programs pick among their art.
struct CStripArt {
    CBitmap bitmap;  // the strip as loaded; none when the bitmap resource is missing
    SIZE designSize{};  // the strip's size at 96 DPI
};

CStripArt LoadStripArt(WORD bitmapId, const CDisplayScale& scale);
