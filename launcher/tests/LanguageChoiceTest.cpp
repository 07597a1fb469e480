#include "LanguageChoice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr wchar_t kOtherPackage[] = L"xlanguage_es.dcp";  // another language's file: never removed

std::string Read(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void Write(const fs::path& file, const std::string& text)
{
    std::ofstream(file, std::ios::binary) << text;
}

// The packages beside folder and under languages\ with their contents, for
// "nothing changed" checks.
std::map<fs::path, std::string> Snapshot(const fs::path& folder)
{
    std::map<fs::path, std::string> files;
    for (const fs::path& dir : {folder, folder / L"languages"}) {
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.is_regular_file())
                files[fs::relative(entry.path(), folder)] = Read(entry.path());
        }
    }
    return files;
}

// A game folder in the temporary directory with the launcher's packages, the
// packages to install under languages\, a stand-in bin\Game.exe, and a setting of
// its own in the registry. The launcher "runs" from here: only the module path is
// not the real one, every other operation is.
class GameFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int counter = 0;
        const std::wstring unique = std::to_wstring(GetCurrentProcessId()) + L'-' + std::to_wstring(++counter);
        m_base = fs::temp_directory_path() / (L"sg-" + unique);
        m_appName = L"StartgateChoiceTest-" + unique;
        m_profile.SetKey(L"Velmora", m_appName);
        DeleteSetting();
        MakeGame(m_base);
        m_ops.m_fnModuleFileName = [this](wchar_t* buffer, DWORD size) {
            return FakeModuleFileName(m_modulePath, buffer, size);
        };
        auto shellOpen = m_ops.m_fnShellOpen;
        m_ops.m_fnShellOpen = [this, shellOpen](const wchar_t* file, const wchar_t* directory) {
            ++m_nStarts;
            shellOpen(file, directory);
        };
    }

    void TearDown() override
    {
        DeleteSetting();
        std::error_code ignored;
        fs::remove_all(m_base, ignored);
    }

    // Fills folder as a game folder and makes it the launcher's.
    void MakeGame(const fs::path& folder)
    {
        fs::create_directories(folder / L"languages");
        fs::create_directories(folder / L"bin");
        for (const wchar_t* package : kLanguagePackages)
            Write(folder / package, "old copy");
        Write(folder / kOtherPackage, "spanish extras");
        Write(folder / L"languages" / L"xlanguage_en.dcp", "english package");
        Write(folder / L"languages" / L"xlanguage_nz.dcp", "chinese package");
        const char* standIn = std::getenv("STARTGATE_STANDIN");
        ASSERT_NE(standIn, nullptr) << "STARTGATE_STANDIN names the stand-in Game.exe";
        fs::copy_file(standIn, folder / L"bin" / L"Game.exe");
        m_folder = folder;
        m_modulePath = (folder / L"Startgate.exe").wstring();
    }

    // As GetModuleFileNameW: a path that does not fit is cut, and size is returned.
    static DWORD FakeModuleFileName(const std::wstring& path, wchar_t* buffer, DWORD size)
    {
        const size_t copied = std::min<size_t>(path.size(), size - 1);
        path.copy(buffer, copied);
        buffer[copied] = L'\0';
        if (path.size() >= size) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return size;
        }
        return static_cast<DWORD>(copied);
    }

    void DeleteSetting() { RegDeleteTreeW(HKEY_CURRENT_USER, (L"Software\\Velmora\\" + m_appName).c_str()); }

    // The stored setting as the registry holds it: type and value.
    std::optional<std::pair<DWORD, DWORD>> StoredSetting() const
    {
        const std::wstring key = L"Software\\Velmora\\" + m_appName + L"\\PrivateSettings";
        DWORD type = 0;
        DWORD value = 0;
        DWORD size = sizeof value;
        if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), L"LanguageSelected", RRF_RT_ANY, &type, &value, &size)
            != ERROR_SUCCESS)
            return std::nullopt;
        return std::make_pair(type, value);
    }

    // The stand-in game's record of its working directory, once it has started. The
    // stand-in creates the file before it writes its line: wait for the whole line.
    std::string GameStartedIn() const
    {
        const fs::path record = m_folder / L"bin" / L"started.txt";
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::string line = Read(record);
        while ((line.empty() || line.back() != '\n') && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            line = Read(record);
        }
        return line.substr(0, line.find('\t'));
    }

    std::string FolderWithoutSlash() const
    {
        const std::wstring folder = m_folder.wstring();
        const std::wstring trimmed = folder.back() == L'\\' ? folder.substr(0, folder.size() - 1) : folder;
        return fs::path(trimmed).string();
    }

    fs::path m_base;
    fs::path m_folder;
    std::wstring m_modulePath;
    std::wstring m_appName;
    CRegistryProfile m_profile;
    CSystemOps m_ops = CSystemOps::Real();
    int m_nStarts = 0;
};

using Setting = std::optional<std::pair<DWORD, DWORD>>;
const Setting kChosen = std::make_pair(DWORD{REG_DWORD}, DWORD{1});

struct LanguageCase {
    const char* name;
    const wchar_t* package;  // installed, or null
    const char* contents;  // of the installed package
};

class LanguageClick : public GameFolder, public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(LanguageClick, SwapsThePackagesRecordsTheChoiceAndStartsTheGameFromTheLauncherFolder)
{
    const LanguageCase& language = GetParam();
    ChooseLanguage(m_profile, m_ops, language.package);

    for (const wchar_t* package : kLanguagePackages) {
        const bool installed = language.package && std::wstring(package) == language.package;
        EXPECT_EQ(fs::exists(m_folder / package), installed) << fs::path(package).string();
        if (installed) {
            EXPECT_EQ(Read(m_folder / package), language.contents);
        }
    }
    EXPECT_EQ(Read(m_folder / kOtherPackage), "spanish extras");
    EXPECT_EQ(Read(m_folder / L"languages" / L"xlanguage_en.dcp"), "english package");
    EXPECT_EQ(StoredSetting(), kChosen);
    EXPECT_EQ(m_nStarts, 1);
    EXPECT_EQ(GameStartedIn(), FolderWithoutSlash());
}

INSTANTIATE_TEST_SUITE_P(Languages, LanguageClick,
                         ::testing::Values(LanguageCase{"English", L"xlanguage_en.dcp", "english package"},
                                           LanguageCase{"Chinese", L"xlanguage_nz.dcp", "chinese package"},
                                           LanguageCase{"Spanish", nullptr, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GameFolder, MissingSourcePackageStillRecordsTheChoiceAndStartsTheGame)
{
    fs::remove(m_folder / L"languages" / L"xlanguage_en.dcp");
    ChooseLanguage(m_profile, m_ops, L"xlanguage_en.dcp");
    for (const wchar_t* package : kLanguagePackages)
        EXPECT_FALSE(fs::exists(m_folder / package)) << fs::path(package).string();
    EXPECT_EQ(StoredSetting(), kChosen);
    EXPECT_EQ(GameStartedIn(), FolderWithoutSlash());
}

TEST_F(GameFolder, AStoredChoiceStartsTheGameAtOnceRewritesItAsOneAndTouchesNoPackage)
{
    ASSERT_TRUE(m_profile.WriteProfileInt(L"PrivateSettings", L"LanguageSelected", 2));
    const auto before = Snapshot(m_folder);
    EXPECT_TRUE(StartGameIfChosen(m_profile, m_ops));
    EXPECT_EQ(StoredSetting(), kChosen);
    EXPECT_EQ(GameStartedIn(), FolderWithoutSlash());
    EXPECT_EQ(Snapshot(m_folder), before);
}

TEST_F(GameFolder, NoStoredChoiceAsksForTheDialogAndChangesNothing)
{
    const auto before = Snapshot(m_folder);
    EXPECT_FALSE(StartGameIfChosen(m_profile, m_ops));
    ASSERT_TRUE(m_profile.WriteProfileInt(L"PrivateSettings", L"LanguageSelected", 0));
    EXPECT_FALSE(StartGameIfChosen(m_profile, m_ops));
    EXPECT_EQ(StoredSetting(), std::make_pair(DWORD{REG_DWORD}, DWORD{0}));
    EXPECT_EQ(m_nStarts, 0);
    EXPECT_EQ(Snapshot(m_folder), before);
}

TEST_F(GameFolder, ATruncatedProgramPathTouchesNoFileAndStartsNothing)
{
    // The real program lies in a subfolder whose path does not fit; cut at MAX_PATH
    // it would name the game folder above it.
    m_modulePath = (m_folder / std::wstring(300, L'x') / L"Startgate.exe").wstring();
    const auto before = Snapshot(m_folder);
    ChooseLanguage(m_profile, m_ops, L"xlanguage_en.dcp");
    EXPECT_EQ(Snapshot(m_folder), before);
    EXPECT_EQ(m_nStarts, 0);
    EXPECT_EQ(StoredSetting(), kChosen);
}

TEST_F(GameFolder, APathThatWouldNotFitIsSkippedAndTheRestIsDone)
{
    // A launcher folder of 240 characters: the packages beside it (256) and the game
    // (252) fit in MAX_PATH, languages\xlanguage_en.dcp (266) does not.
    std::wstring folder = m_base.wstring() + L'\\';
    while (folder.size() < 240) {
        const size_t left = 240 - folder.size();
        const size_t part = left > 150 ? 100 : left - 1;
        folder += std::wstring(part, L'd') + L'\\';
    }
    ASSERT_EQ(folder.size(), 240u);
    MakeGame(folder);
    ChooseLanguage(m_profile, m_ops, L"xlanguage_en.dcp");
    for (const wchar_t* package : kLanguagePackages)
        EXPECT_FALSE(fs::exists(m_folder / package)) << fs::path(package).string();
    EXPECT_EQ(Read(m_folder / kOtherPackage), "spanish extras");
    EXPECT_EQ(StoredSetting(), kChosen);
    EXPECT_EQ(GameStartedIn(), FolderWithoutSlash());
}

}  // namespace
