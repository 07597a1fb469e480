/*
 * Turns what Windows reports about its version into one line of text. DescribeWindowsVersion
 * collects the facts, asking for some only on the versions they apply to, and copies the finished
 * line into the caller's buffer. ComposeWindowsDescription builds that line from the facts alone,
 * without asking the system, so it can be run with the facts of any Windows. It picks a helper by
 * version number, then adds the build and, from version 6 on, the word size.
 */
#include "OsDescription.h"

#include <windows.h>

#include <algorithm>
#include <sstream>

namespace {

static_assert(sizeof(OSVERSIONINFOEXA) == 156, "extended ANSI version record");

constexpr std::uint32_t kPlatformNt = 2;
constexpr std::uint8_t kWorkstation = 1;
constexpr std::uint16_t kArchitectureX86 = 0;
constexpr std::uint16_t kArchitectureItanium = 6;
constexpr std::uint16_t kArchitectureX64 = 9;

// Bits of one mask, and several may be set together. The order in which the helpers test them
// therefore decides the name.
constexpr std::uint16_t kSuiteEnterprise = 0x0002;
constexpr std::uint16_t kSuiteDatacenter = 0x0080;
constexpr std::uint16_t kSuitePersonal = 0x0200;
constexpr std::uint16_t kSuiteBlade = 0x0400;
constexpr std::uint16_t kSuiteStorageServer = 0x2000;
constexpr std::uint16_t kSuiteComputeServer = 0x4000;
constexpr std::uint16_t kSuiteHomeServer = 0x8000;

bool InSuite(const WindowsVersionFacts& f, std::uint16_t bit)
{
    return (f.suiteMask & bit) != 0;
}

// Codes not listed give an empty string, and so does 0, the value left when no product code was
// obtained. The result is a literal and needs no freeing.
const wchar_t* EditionOfProduct(std::uint32_t code)
{
    switch (code) {
    case 1: return L"Ultimate Edition";
    case 2: return L"Home Basic Edition";
    case 3: return L"Home Premium Edition";
    case 4: return L"Enterprise Edition";
    case 6: return L"Business Edition";
    case 7: return L"Standard Edition";
    case 8: return L"Datacenter Edition";
    case 9: return L"Small Business Server";
    case 10: return L"Enterprise Edition";
    case 11: return L"Starter Edition";
    case 12: return L"Datacenter Edition (core installation)";
    case 13: return L"Standard Edition (core installation)";
    case 14: return L"Enterprise Edition (core installation)";
    case 15: return L"Enterprise Edition for Itanium-based Systems";
    case 17: return L"Web Server Edition";
    case 18: return L"Cluster Server Edition";
    case 25: return L"Small Business Server Premium Edition";
    case 48: return L"Professional";
    default: return L"";
    }
}

// Vista, 7 and their servers by name; every version 6 system by product code.
void AppendVersion6(std::wostringstream& text, const WindowsVersionFacts& f)
{
    const bool workstation = f.productType == kWorkstation;
    // Later minor versions match neither line and are described by their edition alone.
    if (f.minorVersion == 0) text << (workstation ? L"Windows Vista " : L"Windows Server 2008 ");
    if (f.minorVersion == 1) text << (workstation ? L"Windows 7 " : L"Windows Server 2008 R2 ");
    text << EditionOfProduct(f.productCode);
}

// Datacenter is tested before Enterprise, so a mask of 0x0082 names Datacenter. The compute
// cluster and blade bits count only when the architecture is neither Itanium nor x64. With no
// matching bit the answer is Standard, except on Itanium, where no edition is named.
const wchar_t* Server2003Edition(const WindowsVersionFacts& f)
{
    if (f.architecture == kArchitectureItanium) {
        if (InSuite(f, kSuiteDatacenter)) return L"Datacenter Edition for Itanium-based Systems";
        if (InSuite(f, kSuiteEnterprise)) return L"Enterprise Edition for Itanium-based Systems";
        return L"";
    }
    if (f.architecture == kArchitectureX64) {
        if (InSuite(f, kSuiteDatacenter)) return L"Datacenter x64 Edition";
        if (InSuite(f, kSuiteEnterprise)) return L"Enterprise x64 Edition";
        return L"Standard x64 Edition";
    }
    if (InSuite(f, kSuiteComputeServer)) return L"Compute Cluster Edition";
    if (InSuite(f, kSuiteDatacenter)) return L"Datacenter Edition";
    if (InSuite(f, kSuiteEnterprise)) return L"Enterprise Edition";
    if (InSuite(f, kSuiteBlade)) return L"Web Edition";
    return L"Standard Edition";
}

// Server 2003 and its relatives, XP x64.
void AppendVersion52(std::wostringstream& text, const WindowsVersionFacts& f)
{
    // The first match wins: an R2 system that also has the storage bit is named R2.
    if (f.serverR2)
        text << L"Windows Server 2003 R2, ";
    else if (InSuite(f, kSuiteStorageServer))
        text << L"Windows Storage Server 2003";
    else if (InSuite(f, kSuiteHomeServer))
        text << L"Windows Home Server";
    else if (f.productType == kWorkstation && f.architecture == kArchitectureX64)
        text << L"Windows XP Professional x64 Edition";
    else
        text << L"Windows Server 2003, ";

    // Decided apart from the name above, so XP x64, a workstation, ends without an edition. An x64
    // R2 server with mask 0x0002 reads "Windows Server 2003 R2, Enterprise x64 Edition".
    if (f.productType != kWorkstation) text << Server2003Edition(f);
}

void AppendVersion50(std::wostringstream& text, const WindowsVersionFacts& f)
{
    text << L"Windows 2000 ";
    if (f.productType == kWorkstation)
        text << L"Professional";
    else if (InSuite(f, kSuiteDatacenter))
        text << L"Datacenter Server";
    else if (InSuite(f, kSuiteEnterprise))
        text << L"Advanced Server";
    else
        text << L"Server";
}

// Kernel32 functions that older systems lack, looked up by name.
template <class Function> Function KernelFunction(const char* name)
{
    // GetModuleHandleA adds no reference, so there is nothing to release. A missing function comes
    // back as null, which callers must test. Nothing checks the Function type: it has to match the
    // real signature, WINAPI included, or a 32-bit call would upset the stack.
    const HMODULE kernel = GetModuleHandleA("kernel32.dll");
    const FARPROC found = kernel ? GetProcAddress(kernel, name) : nullptr;
    // Through the generic function type: a direct cast between function types warns.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

}  // namespace

// Version 4 of NT is excluded. DescribeWindowsVersion asks this early to skip further queries, and
// ComposeWindowsDescription asks again because it can be called directly.
bool IsDescribableWindows(const WindowsVersionFacts& facts)
{
    return facts.platformId == kPlatformNt && facts.majorVersion > 4;
}

std::optional<std::wstring> ComposeWindowsDescription(const WindowsVersionFacts& f)
{
    if (!IsDescribableWindows(f)) return std::nullopt;

    // A stream takes the global locale when it is constructed, so it has to be made per call.
    // Where digits are grouped by commas, build 7601 comes out as "7,601".
    std::wostringstream text;
    text << L"Microsoft ";
    // Version 6.1 with product type 3 and code 7 gives "Windows Server 2008 R2 Standard Edition".
    // Versions without a branch here, such as 10, get just the maker, build and word size.
    if (f.majorVersion == 6) {
        AppendVersion6(text, f);
    } else if (f.majorVersion == 5 && f.minorVersion == 2) {
        AppendVersion52(text, f);
    } else if (f.majorVersion == 5 && f.minorVersion == 1) {
        text << L"Windows XP " << (InSuite(f, kSuitePersonal) ? L"Home Edition" : L"Professional");
    } else if (f.majorVersion == 5 && f.minorVersion == 0) {
        AppendVersion50(text, f);
    }

    text << L" (build " << f.buildNumber << L")";

    if (f.majorVersion >= 6) {
        // Itanium matches neither line and gets no suffix.
        if (f.architecture == kArchitectureX64) text << L", 64-bit";
        if (f.architecture == kArchitectureX86) text << L", 32-bit";
    }
    return text.str();
}

bool DescribeWindowsVersion(wchar_t* buffer, std::size_t capacity)
{
    // Zero capacity must stop here: capacity - 1 below would wrap to a huge count.
    if (buffer == nullptr || capacity == 0) return false;

    OSVERSIONINFOEXA version{};
    // The size tells Windows which record it is filling; the extended one is needed for the suite
    // mask and product type. It begins with the same fields as the basic record, which is what
    // makes the cast below work.
    version.dwOSVersionInfoSize = sizeof version;
    if (!GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&version))) return false;

    using GetNativeSystemInfoFunction = void(WINAPI*)(SYSTEM_INFO*);
    SYSTEM_INFO system{};
    // In a 32-bit process on 64-bit Windows, GetSystemInfo reports x86, and the line would end in
    // "32-bit". The native variant reports the real processor architecture.
    if (const auto native = KernelFunction<GetNativeSystemInfoFunction>("GetNativeSystemInfo"))
        native(&system);
    else
        GetSystemInfo(&system);

    WindowsVersionFacts facts;
    facts.majorVersion = version.dwMajorVersion;
    facts.minorVersion = version.dwMinorVersion;
    facts.buildNumber = version.dwBuildNumber;
    facts.platformId = version.dwPlatformId;
    facts.suiteMask = version.wSuiteMask;
    facts.productType = version.wProductType;
    facts.architecture = system.wProcessorArchitecture;
    if (!IsDescribableWindows(facts)) return false;

    if (facts.majorVersion == 6) {
        using GetProductInfoFunction = BOOL(WINAPI*)(DWORD, DWORD, DWORD, DWORD, DWORD*);
        // Without the function (no version 6 system lacks it) no edition is named.
        DWORD code = 0;
        // The result is not checked, since a code left at 0 simply names no edition. The local is
        // a DWORD because its address is passed, and a pointer to uint32_t is a different type.
        if (const auto productInfo = KernelFunction<GetProductInfoFunction>("GetProductInfo"))
            productInfo(facts.majorVersion, facts.minorVersion, 0, 0, &code);
        facts.productCode = code;
    }
    if (facts.majorVersion == 5 && facts.minorVersion == 2) facts.serverR2 = GetSystemMetrics(SM_SERVERR2) != 0;

    const std::optional<std::wstring> text = ComposeWindowsDescription(facts);
    if (!text) return false;
    // The buffer is first written below, after the last failure return, which keeps it untouched
    // on false. A capacity of 1 yields an empty string and still returns true.
    const std::size_t length = std::min(text->size(), capacity - 1);
    std::copy_n(text->data(), length, buffer);
    buffer[length] = L'\0';
    return true;
}
