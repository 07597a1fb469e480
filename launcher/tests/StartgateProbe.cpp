// Test helper: describes, as one JSON object on standard output, the visible windows
// of the processes whose program file is named as the first argument (for example
// Startgate.exe): each dialog with its controls (identifier, class, screen rectangle,
// rectangle in the dialog's client area, text), each visible tool tip, and where
// Windows has the pointer (asking for it also brings Wine's idea of it up to date
// with the X server's).
#include "Handles.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::wstring g_image;
std::vector<HWND> g_dialogs;
std::vector<HWND> g_tips;

std::string Json(const std::wstring& text)
{
    std::string out = "\"";
    for (wchar_t c : text) {
        if (c == L'"' || c == L'\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        }
    }
    return out + "\"";
}

std::string Json(const RECT& r)
{
    return "[" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + ","
        + std::to_string(r.bottom) + "]";
}

std::wstring ClassOf(HWND hWnd)
{
    wchar_t name[256] = {};
    GetClassNameW(hWnd, name, 256);
    return name;
}

// Read without a message to the window's thread, so a busy launcher cannot stall us.
std::wstring TextOf(HWND hWnd)
{
    wchar_t text[512] = {};
    InternalGetWindowText(hWnd, text, 512);
    return text;
}

bool OfImage(HWND hWnd)
{
    DWORD pid = 0;
    GetWindowThreadProcessId(hWnd, &pid);
    const UniqueKernelHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process)
        return false;
    wchar_t path[MAX_PATH * 4] = {};
    DWORD size = MAX_PATH * 4;
    if (!QueryFullProcessImageNameW(process.get(), 0, path, &size))
        return false;
    const std::wstring full(path);
    return _wcsicmp(full.substr(full.find_last_of(L"\\/") + 1).c_str(), g_image.c_str()) == 0;
}

BOOL CALLBACK Collect(HWND hWnd, LPARAM)
{
    if (!IsWindowVisible(hWnd) || !OfImage(hWnd))
        return TRUE;
    const std::wstring cls = ClassOf(hWnd);
    if (cls == L"#32770")
        g_dialogs.push_back(hWnd);
    else if (_wcsicmp(cls.c_str(), L"tooltips_class32") == 0)
        g_tips.push_back(hWnd);
    return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2) {
        std::fputs("usage: StartgateProbe <program file name>\n", stderr);
        return 2;
    }
    g_image = argv[1];
    EnumWindows(&Collect, 0);

    std::string out = "{\"dialogs\":[";
    for (size_t d = 0; d < g_dialogs.size(); ++d) {
        HWND dialog = g_dialogs[d];
        RECT rect{};
        GetWindowRect(dialog, &rect);
        POINT origin{0, 0};
        ClientToScreen(dialog, &origin);
        out += d ? "," : "";
        out += "{\"rect\":" + Json(rect) + ",\"client\":[" + std::to_string(origin.x) + "," + std::to_string(origin.y)
            + "],\"style\":" + std::to_string(GetWindowLongW(dialog, GWL_STYLE)) + ",\"controls\":[";
        bool first = true;
        for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
            RECT screen{};
            GetWindowRect(child, &screen);
            RECT inParent = screen;
            MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&inParent), 2);
            out += first ? "" : ",";
            first = false;
            out += "{\"id\":" + std::to_string(GetDlgCtrlID(child)) + ",\"class\":" + Json(ClassOf(child))
                + ",\"rect\":" + Json(screen) + ",\"inParent\":" + Json(inParent) + ",\"visible\":"
                + (IsWindowVisible(child) ? "true" : "false") + ",\"text\":" + Json(TextOf(child)) + "}";
        }
        out += "]}";
    }
    out += "],\"tips\":[";
    for (size_t t = 0; t < g_tips.size(); ++t) {
        RECT rect{};
        GetWindowRect(g_tips[t], &rect);
        out += t ? "," : "";
        out += "{\"rect\":" + Json(rect) + ",\"text\":" + Json(TextOf(g_tips[t])) + "}";
    }
    POINT cursor{};
    GetCursorPos(&cursor);
    out += "],\"cursor\":[" + std::to_string(cursor.x) + "," + std::to_string(cursor.y) + "]}\n";
    std::fputs(out.c_str(), stdout);
    return 0;
}
