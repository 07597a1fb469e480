#pragma once
#include "RegistryProfile.h"

#include <windows.h>

#include <string>

// The application object: one per program, run from the program's entry point.
class CWinApp {
public:
    // Without appName the application is named after its program file, without
    // folder and extension.
    explicit CWinApp(const wchar_t* appName = nullptr);
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;
    virtual ~CWinApp() = default;

    // Runs the program: InitInstance, then, when it answers true, the message loop
    // until WM_QUIT. The result is the program's exit code.
    int Run(HINSTANCE instance);

    const std::wstring& AppName() const { return m_strAppName; }
    HINSTANCE GetInstance() const { return m_hInstance; }

    // Settings go to HKEY_CURRENT_USER\Software\<registryKey>\<application name>.
    void SetRegistryKey(const wchar_t* registryKey);
    UINT GetProfileInt(const wchar_t* section, const wchar_t* entry, int defaultValue) const;
    bool WriteProfileInt(const wchar_t* section, const wchar_t* entry, int value);
    CRegistryProfile& Profile() { return m_profile; }

protected:
    virtual BOOL InitInstance() { return TRUE; }

private:
    std::wstring m_strAppName;
    HINSTANCE m_hInstance = nullptr;
    CRegistryProfile m_profile;
};

// The program file's full path, however long.
std::wstring ModuleFileName(HMODULE module);
