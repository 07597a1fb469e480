#pragma once
#include "framework/Gdi.h"

#include <windows.h>

// A PNG image among a module's resources, decoded into a 32-bit top-down DIB section;
// no bitmap when the resource is missing or is no PNG image.
CBitmap LoadPngResource(HMODULE module, const wchar_t* name, const wchar_t* type);
