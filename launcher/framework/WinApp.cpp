/*
 * Names the application, runs its start and message loop, and passes settings on to the registry
 * profile. The constructor settles the name, which SetRegistryKey then hands to the profile;
 * settings calls before that give the default or false.
 */
#include "WinApp.h"

CWinApp::CWinApp(const wchar_t* appName)
{
    if (appName) {
        m_strAppName = appName;
        return;
    }
    const std::wstring path = ModuleFileName(nullptr);
    const size_t nameStart = path.find_last_of(L"\\/:") + 1;  // npos + 1 == 0
    const size_t dot = path.find_last_of(L'.');
    // "C:\a.b\my.app.exe" gives "my.app". A dot in a folder name lies before nameStart and cuts
    // nothing, and a name whose only dot comes first stays whole.
    m_strAppName =
        path.substr(nameStart, dot != std::wstring::npos && dot > nameStart ? dot - nameStart : std::wstring::npos);
}

int CWinApp::Run(HINSTANCE instance)
{
    m_hInstance = instance;
    if (!InitInstance())
        return 0;
    MSG msg;
    BOOL got;
    while ((got = GetMessageW(&msg, nullptr, 0, 0)) != 0 && got != -1) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return got == 0 ? static_cast<int>(msg.wParam) : 0;
}

void CWinApp::SetRegistryKey(const wchar_t* registryKey)
{
    m_profile.SetKey(registryKey, m_strAppName);
}

UINT CWinApp::GetProfileInt(const wchar_t* section, const wchar_t* entry, int defaultValue) const
{
    return m_profile.GetProfileInt(section, entry, defaultValue);
}

bool CWinApp::WriteProfileInt(const wchar_t* section, const wchar_t* entry, int value)
{
    return m_profile.WriteProfileInt(section, entry, value);
}

std::wstring ModuleFileName(HMODULE module)
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return {};
        // A truncated call returns the full buffer size, so only a smaller length proves the path
        // fitted.
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);  // truncated: ask again with more room
    }
}
