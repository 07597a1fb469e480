#pragma once
#include <windows.h>

// Frame strips in the control tests' resources (made by make_test_strips.py).
inline constexpr WORD kStripOdd = 201;  // 31 x 12: frames of 10 x 12, one column left over
inline constexpr WORD kStripBig = 202;  // 180 x 40: frames of 60 x 40
inline constexpr WORD kStripMissing = 299;

inline constexpr COLORREF kFrameColor[3] = {RGB(200, 0, 0), RGB(0, 200, 0), RGB(0, 0, 200)};
