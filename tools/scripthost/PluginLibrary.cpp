/*
 * Loads the plug-in DLL, looks up its three exports and turns a failed load into a message that
 * says what to do. The constructor either leaves all three function pointers set or throws. After
 * a failed load the file itself is examined, since the system's error code alone does not tell a
 * missing file from a missing dependency, or a wrong architecture from a broken file. Unload frees
 * the library and clears the pointers together.
 */
#include "PluginLibrary.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>

namespace {

template <typename Function> Function Find(HMODULE module, const char* name)
{
    FARPROC address = GetProcAddress(module, name);
    if (address == nullptr) {
        throw std::runtime_error(std::string("the plug-in does not export ") + name);
    }
    // The step through void* avoids the compiler warning about casting between unlike function
    // types.
    return reinterpret_cast<Function>(reinterpret_cast<void*>(address));
}

// The machine field of a PE file's header, or nothing for a file that has none.
std::optional<std::uint16_t> PeMachine(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    char dos[0x40] = {};
    // The DOS header is 64 bytes long, and its last four, at 0x3c, hold the offset of the PE
    // header.
    if (!file.read(dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') {
        return std::nullopt;
    }
    std::uint32_t peOffset = 0;
    std::memcpy(&peOffset, dos + 0x3c, sizeof peOffset);
    char pe[6] = {};
    // The four signature bytes are followed directly by the two-byte machine field. The signature
    // ends in two zeros, so both views need the explicit length 4.
    if (!file.seekg(peOffset) || !file.read(pe, sizeof pe)
        || std::string_view(pe, 4) != std::string_view("PE\0\0", 4)) {
        return std::nullopt;
    }
    std::uint16_t machine = 0;
    std::memcpy(&machine, pe + 4, sizeof machine);
    return machine;
}

std::string SystemText(DWORD error)
{
    char text[512] = {};
    // IGNORE_INSERTS leaves placeholders such as %1 as they are, because no arguments are passed
    // for them. On failure the length is 0, which leads to the fallback text below.
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                        text, sizeof text, nullptr);
    std::string result(text, length);
    // System messages end in a full stop and a line break, which would split the sentence that
    // LoadFailure builds around them.
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == '.')) {
        result.pop_back();
    }
    return result.empty() ? "the system gave no reason" : result;
}

// Why LoadLibrary failed, in words, and what to do about it.
std::string LoadFailure(const std::string& path, DWORD error)
{
    const std::string start = "cannot load " + path + ": ";
    // This has to come first: Windows reports error 126 for a missing file too, so only after this
    // test does 126 point to a dependency.
    if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        return start + "there is no such file";
    }
    if (error == ERROR_MOD_NOT_FOUND) {
        return start + "a DLL that it needs is missing (error 126)";
    }
    if (error == ERROR_BAD_EXE_FORMAT) {
#if defined(_WIN64)
        if (PeMachine(path) == IMAGE_FILE_MACHINE_I386) {
            return start
                + "it is a 32-bit (i686) DLL, and this scripthost is the x86_64 one: load it with the i686 "
                  "scripthost (build/win32/tools/scripthost/scripthost.exe, under tools/wine-run32), or load "
                  "the x86_64 build of the plug-in (dist/win64/Tallyhook.dll)";
        }
#else
        if (PeMachine(path) == IMAGE_FILE_MACHINE_AMD64) {
            return start
                + "it is a 64-bit (x86_64) DLL, and this scripthost is the i686 one: load it with the x86_64 "
                  "scripthost (dist/win64/scripthost.exe, under tools/wine-run), or load the i686 build of the "
                  "plug-in (dist/win32/Tallyhook.dll)";
        }
#endif
        return start + "it is not a Windows DLL that this scripthost can load (error 193)";
    }
    return start + SystemText(error) + " (error " + std::to_string(error) + ")";
}

}  // namespace

PluginLibrary::PluginLibrary(const std::string& path) : module(LoadLibraryA(path.c_str()))
{
    if (!module) {
        // GetLastError is read before LoadFailure's body runs, so the file calls in there cannot
        // overwrite the code.
        throw std::runtime_error(LoadFailure(path, GetLastError()));
    }
    // A missing export throws, and the library goes with the half-made object.
    getPluginInfo = Find<GetPluginInfoExport>(module.get(), "GetPluginInfo");
    getSupportedClasses = Find<GetSupportedClassesExport>(module.get(), "GetSupportedClasses");
    getClassDefinition = Find<GetClassDefinitionExport>(module.get(), "GetClassDefinition");
}

void PluginLibrary::Unload()
{
    module.reset();
    // These addresses lie inside the library just freed, so they must not outlive it.
    getPluginInfo = nullptr;
    getSupportedClasses = nullptr;
    getClassDefinition = nullptr;
}
