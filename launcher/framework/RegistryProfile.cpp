#include "RegistryProfile.h"

#include <utility>

namespace {
// An open registry key, closed at the end.
class CRegKey {
public:
    CRegKey() = default;
    CRegKey(const CRegKey&) = delete;
    CRegKey& operator=(const CRegKey&) = delete;
    ~CRegKey()
    {
        if (m_hKey)
            RegCloseKey(m_hKey);
    }
    HKEY* Receive() { return &m_hKey; }
    operator HKEY() const { return m_hKey; }

private:
    HKEY m_hKey = nullptr;
};
}  // namespace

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
    CRegKey key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, SectionPath(section).c_str(), 0, KEY_QUERY_VALUE, key.Receive())
        != ERROR_SUCCESS)
        return static_cast<UINT>(defaultValue);
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegQueryValueExW(key, entry, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS
        || type != REG_DWORD || size != sizeof value)
        return static_cast<UINT>(defaultValue);
    return value;
}

bool CRegistryProfile::WriteProfileInt(const wchar_t* section, const wchar_t* entry, int value)
{
    if (m_strRegistryKey.empty())
        return false;
    CRegKey key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, SectionPath(section).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_SET_VALUE, nullptr, key.Receive(), nullptr)
        != ERROR_SUCCESS)
        return false;
    const DWORD data = static_cast<DWORD>(value);
    return RegSetValueExW(key, entry, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data) == ERROR_SUCCESS;
}
