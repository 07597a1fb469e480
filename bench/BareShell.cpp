// The floor of the launcher's later run: a program that opens bin\Game.exe from its own
// folder as the launcher does, and nothing else.
#include <windows.h>
#include <shellapi.h>

#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    folder.erase(folder.find_last_of(L'\\') + 1);
    ShellExecuteW(nullptr, L"open", L"bin\\Game.exe", nullptr, folder.c_str(), SW_SHOWNORMAL);
    return 0;
}
