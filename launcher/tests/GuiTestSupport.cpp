/*
 * Drives real windows from a test's own thread. Pump and PumpUntil alternate between emptying the
 * message queue and sleeping until more input comes, which is what lets injected mouse input and
 * painting take effect. CPixels copies what a window or a drawing function painted into memory, so
 * that later painting cannot change what a test compares. The remaining helpers create windows and
 * report their text and position.
 */
#include "GuiTestSupport.h"

#include "framework/Gdi.h"
#include "framework/Wnd.h"

namespace gui_test {

namespace {
// Empties the queue without waiting. A null top sets no window at which the walk would end, so a
// message for any window is offered to our objects first.
void RunPending()
{
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (!CWnd::WalkPreTranslateTree(nullptr, msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
}

LRESULT CALLBACK BackdropProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcW(hWnd, message, wParam, lParam);
}

const wchar_t* BackdropClass()
{
    // The initialiser of a static runs once, so the class is registered on the first call and
    // later calls just return its name.
    static const wchar_t* name = [] {
        static HBRUSH brush = CreateSolidBrush(kBackground);
        WNDCLASSW cls{};
        cls.lpfnWndProc = &BackdropProc;
        cls.hInstance = GetModuleHandleW(nullptr);
        cls.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        cls.hbrBackground = brush;
        cls.lpszClassName = L"StartgateTestBackdrop";
        RegisterClassW(&cls);
        return cls.lpszClassName;
    }();
    return name;
}
}  // namespace

void Pump(std::chrono::milliseconds duration)
{
    const auto end = std::chrono::steady_clock::now() + duration;
    for (;;) {
        RunPending();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        // Wakes early when input arrives, then loops to run it; the time left is computed anew on
        // each turn.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left.count()), QS_ALLINPUT);
    }
}

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        RunPending();
        if (done())
            return true;
        // A last look at done() after the deadline, so a condition met just in time still counts.
        if (std::chrono::steady_clock::now() >= end)
            return done();
        // Waits at most 20 ms, because done() may depend on something that posts no message to
        // this thread.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
}

void MovePointerTo(POINT screen)
{
    INPUT input{};
    input.type = INPUT_MOUSE;
    input.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    // Absolute coordinates divide the primary screen into 65536 steps. The +1 makes up for
    // rounding down: on a screen 1920 wide, x = 100 gives 3413, which maps back to 99.99, while
    // 3414 maps back to 100.02 and so to pixel 100.
    input.mi.dx = MulDiv(screen.x, 65536, GetSystemMetrics(SM_CXSCREEN)) + 1;
    input.mi.dy = MulDiv(screen.y, 65536, GetSystemMetrics(SM_CYSCREEN)) + 1;
    SendInput(1, &input, sizeof input);
}

void LeftButton(bool down)
{
    INPUT input{};
    input.type = INPUT_MOUSE;
    input.mi.dwFlags = down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
    SendInput(1, &input, sizeof input);
}

POINT CenterOnScreen(HWND window)
{
    RECT rect{};
    GetWindowRect(window, &rect);
    return {(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
}

CPixels::CPixels(HWND window)
{
    RECT client{};
    GetClientRect(window, &client);
    // A client rectangle starts at 0, 0, so right and bottom are its size.
    m_width = client.right;
    m_height = client.bottom;
    CClientDC windowDC(window);
    Copy(windowDC, nullptr);
}

CPixels::CPixels(int width, int height, const std::function<void(HDC)>& draw) : m_width(width), m_height(height)
{
    CClientDC screen(nullptr);
    Copy(screen, draw);
}

// Copies width x height pixels of source (or, with draw, what draw paints on the
// background) into m_bits, top row first.
void CPixels::Copy(HDC source, const std::function<void(HDC)>& draw)
{
    m_bits.assign(static_cast<size_t>(m_width) * m_height, 0);
    CMemoryDC memory(source);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = m_width;
    info.bmiHeader.biHeight = -m_height;  // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    CBitmap section;
    section.Attach(CreateDIBSection(source, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    // Declared after memory and section, so it is destroyed before both of them.
    CSelectObject selected(memory, section);
    if (draw) {
        const CBrush background(kBackground);
        RECT all{0, 0, m_width, m_height};
        FillRect(memory, &all, background);
        draw(memory);
    } else {
        BitBlt(memory, 0, 0, m_width, m_height, source, 0, 0, SRCCOPY);
    }
    // GDI may batch drawing calls; they must be finished before the bitmap's memory is read
    // directly.
    GdiFlush();
    // Rows of 32-bit pixels need no padding, so the whole image is one block. It is copied because
    // bits belongs to section, which ends with this function.
    memcpy(m_bits.data(), bits, m_bits.size() * sizeof(DWORD));
}

COLORREF CPixels::At(int x, int y) const
{
    // Rows follow each other from the top: at width 60, pixel (5, 2) is element 125. x and y must
    // lie inside the image, as nothing checks them here. The stored value has red in the high byte
    // and blue in the low one, the reverse of a COLORREF, hence the shifts.
    const DWORD bgrx = m_bits[static_cast<size_t>(y) * m_width + x];
    return RGB((bgrx >> 16) & 0xFF, (bgrx >> 8) & 0xFF, bgrx & 0xFF);
}

CBackdropWindow::CBackdropWindow(int width, int height)
{
    // Without WS_VISIBLE the window starts hidden; a test that needs it painted calls ShowWindow.
    m_hWnd = CreateWindowExW(0, BackdropClass(), L"", WS_POPUP, 100, 100, width, height, nullptr, nullptr,
                             GetModuleHandleW(nullptr), nullptr);
}

CBackdropWindow::~CBackdropWindow()
{
    // A CWnd attached to this window may have destroyed it already.
    if (IsWindow(m_hWnd))
        DestroyWindow(m_hWnd);
}

HWND CreateOwnerDrawButton(HWND parent, int id, int x, int y)
{
    return CreateWindowExW(0, L"BUTTON", L"Button1", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW, x, y, 20, 20,
                           parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr),
                           nullptr);
}

std::wstring WindowText(HWND window)
{
    // One more than the length, for the terminator that GetWindowTextW writes; the resize then
    // drops it.
    std::wstring text(static_cast<size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

RECT RectInParent(HWND window)
{
    RECT rect{};
    GetWindowRect(window, &rect);
    // A RECT is laid out as two POINTs, so both corners are converted in one call.
    MapWindowPoints(nullptr, GetParent(window), reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

}  // namespace gui_test
