#pragma once
// The parts of the plug-in's Windows description ("sistema"), such as
// "Microsoft Windows 7 Ultimate Edition (build 7.601), 64-bit".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct WindowsVersion {
    std::optional<std::string> name;  // "Windows 7"
    std::optional<std::string> edition;  // "Ultimate Edition"
    std::optional<std::int64_t> build;  // 7601, whatever the digit grouping
    std::optional<int> bits;  // 32 or 64

    bool operator==(const WindowsVersion&) const = default;
};

// text is UTF-8. From Windows 8 on the description names no version ("Microsoft
// Professional (build 9200), 64-bit"): the name then follows from the build number.
// Below version 6 the description has no word width: editions named x64 or Itanium are
// 64-bit, the others 32-bit.
WindowsVersion ParseOsDescription(std::string_view text);
