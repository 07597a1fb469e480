// Stands in for the game's bin\Game.exe in tests: appends one line, "<working
// directory>\t<command line>", in UTF-8 to started.txt beside itself, and ends.
#include "Handles.h"

#include <string>

namespace {
std::string Utf8(const std::wstring& text)
{
    // The first call only measures. With the length passed explicitly, no terminator is counted or
    // written.
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}
}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    std::wstring self(32768, L'\0');
    self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    // The +1 keeps the backslash: C:\g\bin\Game.exe gives C:\g\bin\started.txt, whatever the
    // working directory is.
    const std::wstring record = self.substr(0, self.find_last_of(L'\\') + 1) + L"started.txt";

    std::wstring cwd(32768, L'\0');
    cwd.resize(GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data()));
    const std::string line = Utf8(cwd + L'\t' + GetCommandLineW()) + "\n";

    // Append access puts each line after the earlier ones, and OPEN_ALWAYS creates the file on the
    // first start. Read sharing lets a waiting test open the file while it is still being written.
    const UniqueFileHandle file(CreateFileW(record.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return 1;
    DWORD written = 0;
    WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    return 0;
}
