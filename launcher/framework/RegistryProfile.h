#pragma once
#include <windows.h>

#include <string>

// Integer settings of one application in the current user's registry, under
// HKEY_CURRENT_USER\Software\<registry key>\<application name>\<section>.
class CRegistryProfile {
public:
    void SetKey(std::wstring registryKey, std::wstring appName);

    // The REG_DWORD value entry of section; defaultValue when the key, the value or
    // the registry key name is missing, or the value is of another type.
    UINT GetProfileInt(const wchar_t* section, const wchar_t* entry, int defaultValue) const;
    // Stores value as REG_DWORD, creating missing keys; false when that failed.
    bool WriteProfileInt(const wchar_t* section, const wchar_t* entry, int value);

private:
    std::wstring SectionPath(const wchar_t* section) const;

    std::wstring m_strRegistryKey;
    std::wstring m_strAppName;
};
