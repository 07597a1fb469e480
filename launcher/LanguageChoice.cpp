#include "LanguageChoice.h"

#include "LauncherFolder.h"

// A path that does not fit in MAX_PATH is skipped rather than truncated: a truncated
// name could delete or overwrite a file in another folder.

void RemoveLanguagePackages(const CSystemOps& ops)
{
    const auto folder = LauncherFolder(ops);
    if (!folder)
        return;
    for (const wchar_t* package : kLanguagePackages) {
        if (const auto path = LauncherPath(*folder, package))
            ops.m_fnDeleteFile(path->c_str());
    }
}

void InstallLanguagePackage(const CSystemOps& ops, const wchar_t* fileName)
{
    const auto folder = LauncherFolder(ops);
    if (!folder)
        return;
    const auto source = LauncherPath(*folder, std::wstring(L"languages\\") + fileName);
    const auto target = LauncherPath(*folder, fileName);
    if (source && target)
        ops.m_fnCopyFile(source->c_str(), target->c_str());
}

void RecordChoiceAndStartGame(CRegistryProfile& profile, const CSystemOps& ops)
{
    profile.WriteProfileInt(kSettingsSection, kLanguageSelectedEntry, 1);
    const auto folder = LauncherFolder(ops);
    // The game is named relative to the working directory; it must fit beside it.
    if (!folder || !LauncherPath(*folder, L"bin\\Game.exe"))
        return;
    ops.m_fnShellOpen(L"bin\\Game.exe", folder->c_str());
}

bool StartGameIfChosen(CRegistryProfile& profile, const CSystemOps& ops)
{
    if (profile.GetProfileInt(kSettingsSection, kLanguageSelectedEntry, 0) == 0)
        return false;
    RecordChoiceAndStartGame(profile, ops);
    return true;
}

void ChooseLanguage(CRegistryProfile& profile, const CSystemOps& ops, const wchar_t* package)
{
    RemoveLanguagePackages(ops);
    if (package)
        InstallLanguagePackage(ops, package);
    RecordChoiceAndStartGame(profile, ops);
}
