#pragma once
#include <windows.h>

// Resources of the control tests: frame strips (made by make_test_strips.py) and a dialog.
inline constexpr WORD kStripOdd = 201;  // 31 x 12: frames of 10 x 12, one column left over
inline constexpr WORD kStripBig = 202;  // 180 x 40: frames of 60 x 40; also at 150 % and 200 %
inline constexpr WORD kStripMissing = 299;
inline constexpr WORD kTestDialog = 300;  // a plain visible popup dialog

inline constexpr COLORREF kFrameColor[3] = {RGB(200, 0, 0), RGB(0, 200, 0), RGB(0, 0, 200)};

// The big strip's art for 150 % and 200 %: frames of these colours, each with a one-pixel
// checkerboard of white in its top-left kChecker x kChecker pixels (even x + y).
inline constexpr COLORREF kFrameColor150[3] = {RGB(200, 100, 0), RGB(0, 200, 100), RGB(100, 0, 200)};
inline constexpr COLORREF kFrameColor200[3] = {RGB(200, 0, 100), RGB(100, 200, 0), RGB(0, 100, 200)};
inline constexpr int kChecker = 6;
