#pragma once
#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace gui_test {

// Runs the thread's messages (through PreTranslateMessage of our windows, as the
// dialog's loop does) for the given time.
void Pump(std::chrono::milliseconds duration);
// Runs messages until done() holds or timeout passes; the last value of done().
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Moves the real pointer to a point on the screen, as the user's mouse would.
void MovePointerTo(POINT screen);
POINT CenterOnScreen(HWND window);
// Presses or releases the real left mouse button where the pointer is.
void LeftButton(bool down);

// The pixels of a window's client area as the window painted them.
class CPixels {
public:
    explicit CPixels(HWND window);
    // What draw paints on a bitmap of width x height filled with the background.
    CPixels(int width, int height, const std::function<void(HDC)>& draw);
    COLORREF At(int x, int y) const;
    int Width() const { return m_width; }
    int Height() const { return m_height; }

private:
    void Copy(HDC source, const std::function<void(HDC)>& draw);

    int m_width = 0;
    int m_height = 0;
    std::vector<DWORD> m_bits;
};

// A plain popup window of the launcher's background colour, shown at (100, 100).
class CBackdropWindow {
public:
    CBackdropWindow(int width, int height);
    ~CBackdropWindow();
    CBackdropWindow(const CBackdropWindow&) = delete;
    CBackdropWindow& operator=(const CBackdropWindow&) = delete;
    HWND Handle() const { return m_hWnd; }

private:
    HWND m_hWnd;
};

// An owner-drawn push button, child of parent, at x, y of parent's client area.
HWND CreateOwnerDrawButton(HWND parent, int id, int x, int y);

std::wstring WindowText(HWND window);
// A window's rectangle in its parent's client coordinates.
RECT RectInParent(HWND window);

inline constexpr COLORREF kBackground = RGB(34, 34, 34);

}  // namespace gui_test
