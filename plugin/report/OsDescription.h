#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// What Windows tells about itself; the description is made from these alone.
struct WindowsVersionFacts {
    std::uint32_t majorVersion = 0;
    std::uint32_t minorVersion = 0;
    std::uint32_t buildNumber = 0;
    std::uint32_t platformId = 0;  // 2: Windows NT
    std::uint16_t suiteMask = 0;
    std::uint8_t productType = 0;  // 1: workstation; anything else: server
    std::uint16_t architecture = 0;  // 0: x86, 6: Itanium, 9: x64
    std::uint32_t productCode = 0;  // GetProductInfo, asked on version 6 only
    bool serverR2 = false;  // SM_SERVERR2, asked on version 5.2 only
};

// Windows NT from version 5 on; nothing else is described.
bool IsDescribableWindows(const WindowsVersionFacts& facts);

// One line such as "Microsoft Windows 7 Ultimate Edition (build 7601), 64-bit", or
// nothing when the version isn't describable. The build number is grouped the way the
// process-wide default locale current at the call groups digits.
std::optional<std::wstring> ComposeWindowsDescription(const WindowsVersionFacts& facts);

// Asks Windows for the facts and writes the description into buffer, cut to capacity - 1
// wide characters and a terminating zero. False, buffer untouched, when there is none.
bool DescribeWindowsVersion(wchar_t* buffer, std::size_t capacity);
