#include "PngResource.h"

#include "UniqueHandle.h"

#include <climits>
#include <cstddef>

// The decoder of stb_image, for PNG only and from memory only.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_NO_FAILURE_STRINGS
#include <stb_image.h>

namespace {
using UniquePixels = UniqueHandle<stbi_uc*, stbi_image_free>;
}

CBitmap LoadPngResource(HMODULE module, const wchar_t* name, const wchar_t* type)
{
    HRSRC found = FindResourceW(module, name, type);
    if (!found)
        return {};
    const auto* data = static_cast<const stbi_uc*>(LockResource(LoadResource(module, found)));
    const DWORD size = SizeofResource(module, found);
    if (!data || size == 0 || size > INT_MAX)
        return {};
    int width = 0;
    int height = 0;
    int channels = 0;
    const UniquePixels rgba(stbi_load_from_memory(data, static_cast<int>(size), &width, &height, &channels, 4));
    if (!rgba)
        return {};

    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top-down, as the decoder gives the rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    CBitmap bitmap;
    bitmap.Attach(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!bitmap.GetSafeHandle() || !bits)
        return {};
    // RGBA to the DIB's BGRX; the art is opaque, and GDI's copies ignore the fourth byte.
    auto* out = static_cast<BYTE*>(bits);
    const stbi_uc* in = rgba.get();
    for (std::size_t i = 0, n = static_cast<std::size_t>(width) * height; i < n; ++i, in += 4, out += 4) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
        out[3] = 0;
    }
    return bitmap;
}
