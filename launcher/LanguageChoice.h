#pragma once
#include "SystemOps.h"
#include "framework/RegistryProfile.h"

#include <array>

// The start decision and the package swap: plain steps over the one setting and the
// system operations, shared by the dialog and its tests.

// Where the setting lives in the application's profile: non-zero once a language
// was chosen.
inline constexpr wchar_t kSettingsSection[] = L"PrivateSettings";
inline constexpr wchar_t kLanguageSelectedEntry[] = L"LanguageSelected";

// The game's language package files beside the launcher, deleted in this order on
// every choice. No other file is ever removed.
inline constexpr std::array<const wchar_t*, 6> kLanguagePackages = {
    L"xlanguage_en.dcp", L"xlanguage_fr.dcp", L"xlanguage_it.dcp",
    L"xlanguage_de.dcp", L"xlanguage_nz.dcp", L"xlanguage_pt.dcp",
};

// Deletes every package file from the launcher folder; missing files are no error.
void RemoveLanguagePackages(const CSystemOps& ops);

// Copies languages\<fileName> of the launcher folder to <fileName> beside it,
// replacing an older copy.
void InstallLanguagePackage(const CSystemOps& ops, const wchar_t* fileName);

// Records that a language was chosen and starts bin\Game.exe from the launcher folder.
void RecordChoiceAndStartGame(CRegistryProfile& profile, const CSystemOps& ops);

// The start decision: when a language was chosen before, records it again, starts
// the game and answers true (no dialog); otherwise changes nothing and answers false.
bool StartGameIfChosen(CRegistryProfile& profile, const CSystemOps& ops);

// A language button: swap the packages (package null for a language without one),
// record the choice, start the game.
void ChooseLanguage(CRegistryProfile& profile, const CSystemOps& ops, const wchar_t* package);
