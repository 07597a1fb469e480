/*
 * Reads and writes integers under a per-user registry path made of the names given to SetKey.
 * SetKey has to come first: while the registry key name is empty, reads give the default and
 * writes fail without touching the registry.
 */
#include "RegistryProfile.h"

#include "Handles.h"

#include <utility>

void CRegistryProfile::SetKey(std::wstring registryKey, std::wstring appName)
{
    m_strRegistryKey = std::move(registryKey);
    m_strAppName = std::move(appName);
}

std::wstring CRegistryProfile::SectionPath(const wchar_t* section) const
{
    return L"Software\\" + m_strRegistryKey + L'\\' + m_strAppName + L'\\' + section;
}

UINT CRegistryProfile::GetProfileInt(const wchar_t* section, const wchar_t* entry, int defaultValue) const
{
    if (m_strRegistryKey.empty())
        return static_cast<UINT>(defaultValue);
    UniqueRegKey key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, SectionPath(section).c_str(), 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS)
        return static_cast<UINT>(defaultValue);
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof value;
    // On input size is the room in value, on output the stored length. Longer data makes the call
    // fail and a shorter length fails the last test, so a partly filled value is not returned.
    if (RegQueryValueExW(key.get(), entry, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS
        || type != REG_DWORD || size != sizeof value)
        return static_cast<UINT>(defaultValue);
    return value;
}

bool CRegistryProfile::WriteProfileInt(const wchar_t* section, const wchar_t* entry, int value)
{
    if (m_strRegistryKey.empty())
        return false;
    UniqueRegKey key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, SectionPath(section).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_SET_VALUE, nullptr, key.put(), nullptr)
        != ERROR_SUCCESS)
        return false;
    // A negative number keeps its bits: -1 is stored as 0xFFFFFFFF, which GetProfileInt gives back
    // as 4294967295.
    const DWORD data = static_cast<DWORD>(value);
    return RegSetValueExW(key.get(), entry, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data)
        == ERROR_SUCCESS;
}
