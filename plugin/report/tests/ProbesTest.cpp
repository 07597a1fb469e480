#include "MacHash.h"
#include "OsDescription.h"
#include "StartLine.h"
#include "SystemInfo.h"
#include "UserLocale.h"

#include <windows.h>
#include <iphlpapi.h>

#include <gtest/gtest.h>

#include <array>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// A field of the host's (Linux) /proc file, through the drive Wine maps to /.
std::optional<std::string> HostProcField(const char* file, const std::string& key)
{
    std::ifstream in(std::string("Z:\\proc\\") + file);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) != 0) continue;
        const auto colon = line.find(':');
        const auto value = line.find_first_not_of(" \t", colon + 1);
        if (colon == std::string::npos || value == std::string::npos) return std::nullopt;
        return line.substr(value);
    }
    return std::nullopt;
}

TEST(Probes, ProcessorNameIsTheHostsBrandText)
{
    // Read on the Linux side by tests/with-host-cpu-brand.py.
    const char* host = std::getenv("TALLY_HOST_CPU");
    if (host == nullptr) GTEST_SKIP() << "run through with-host-cpu-brand.py";
    EXPECT_EQ(SystemInfo().GetProcessorName(), host);
}

TEST(Probes, TotalMemoryIsTheHostsInBytes)
{
    const std::uint64_t memory = SystemInfo().GetTotalMemory();
    EXPECT_GT(memory, 0u);
    const auto total = HostProcField("meminfo", "MemTotal");
    if (!total) GTEST_SKIP() << "no MemTotal in the host's /proc/meminfo";
    // Wine counts it its own way; bytes, not kB or a rounded unit, within a hair.
    const double hostBytes = std::stod(*total) * 1024.0;
    EXPECT_NEAR(static_cast<double>(memory), hostBytes, hostBytes / 100);
}

// The first probes of a process, on send threads at once (run in a process of its own).
// Wine fills its memory figures on the first call and then at most once a second; a
// thread that asked while another was filling them got the unfilled copy: zeros.
TEST(FirstProbes, TotalMemoryAgreesAcrossConcurrentSends)
{
    constexpr std::size_t kSenders = 8;
    std::array<std::uint64_t, kSenders> seen{};
    StartLine start(kSenders);
    {
        std::vector<std::jthread> senders;
        for (std::size_t i = 0; i < kSenders; ++i)
            senders.emplace_back([&, i] {
                const SystemInfo info;
                start.ArriveAndWait();
                seen[i] = info.GetTotalMemory();
            });
    }
    const std::uint64_t reference = SystemInfo().GetTotalMemory();
    ASSERT_GT(reference, 0u);
    for (std::size_t i = 0; i < kSenders; ++i) EXPECT_EQ(seen[i], reference) << "sender " << i;
}

TEST(Probes, MacHashIsStableLowerHexOfTheFirstListedAdapter)
{
    const SystemInfo info;
    const std::string hash = info.GetMacHash();
    EXPECT_EQ(hash, info.GetMacHash());
    ASSERT_EQ(hash.size(), 32u);
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos) << hash;

    // Windows' list, asked on its own: no adapter means the all-zero address.
    ULONG size = 0;
    const DWORD sizing = GetAdaptersInfo(nullptr, &size);
    if (sizing == ERROR_NO_DATA) {
        EXPECT_EQ(hash, MacHashOf({}));
        return;
    }
    ASSERT_EQ(sizing, static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
    if (size > 16 * sizeof(IP_ADAPTER_INFO)) GTEST_SKIP() << "more adapters than the probe has room for";
    std::vector<IP_ADAPTER_INFO> list(size / sizeof(IP_ADAPTER_INFO) + 1);
    ASSERT_EQ(GetAdaptersInfo(list.data(), &size), static_cast<DWORD>(NO_ERROR));
    MacAddress first{};
    std::memcpy(first.data(), list[0].Address, first.size());
    EXPECT_EQ(hash, MacHashOf(first)) << MacAddressText(first);
}

TEST(Probes, WindowsVersionDescribedWholeOrCutToTheRoomGiven)
{
    std::array<wchar_t, 1000> whole{};
    ASSERT_TRUE(DescribeWindowsVersion(whole.data(), whole.size()));
    const std::wstring text = whole.data();
    EXPECT_EQ(text.rfind(L"Microsoft ", 0), 0u);
    const auto build = text.find(L" (build ");
    ASSERT_NE(build, std::wstring::npos);
    // Plain digits under the classic locale.
    const auto digitsEnd = text.find_first_not_of(L"0123456789", build + 8);
    EXPECT_GT(digitsEnd, build + 8);
    EXPECT_EQ(text.substr(digitsEnd, 1), L")");
    // The prefix is 64-bit Windows: the i686 build, a WOW64 process, must say so too.
    EXPECT_TRUE(text.ends_with(L"), 64-bit")) << std::string(text.begin(), text.end());

    std::array<wchar_t, 8> small;
    small.fill(L'#');
    ASSERT_TRUE(DescribeWindowsVersion(small.data(), small.size()));
    EXPECT_EQ(std::wstring(small.data()), text.substr(0, small.size() - 1));

    wchar_t untouched = L'#';
    EXPECT_FALSE(DescribeWindowsVersion(&untouched, 0));
    EXPECT_EQ(untouched, L'#');

    EXPECT_EQ(SystemInfo().GetOsDescription(), std::string(text.begin(), text.end()));
}

// Named locales, so this holds whatever the user's locale is.
TEST(LocaleFailure, UnnamedLocaleThrowsAndLeavesTheDefaultsAsTheyWere)
{
    auto written = [] {
        std::ostringstream narrow;
        narrow << 1234567u;
        std::wostringstream wide;
        wide << 7601u;
        const std::wstring build = wide.str();
        return narrow.str() + "|" + std::string(build.begin(), build.end());
    };
    EXPECT_THROW(InstallProcessLocale("Klingon_Qonos.1252"), std::runtime_error);
    EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
    EXPECT_EQ(written(), "1234567|7601");

    ASSERT_EQ(InstallProcessLocale("German_Germany.1252"), "German_Germany.1252");
    EXPECT_EQ(written(), "1.234.567|7.601");
    EXPECT_THROW(InstallProcessLocale("Klingon_Qonos.1252"), std::runtime_error);
    EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "German_Germany.1252");
    EXPECT_EQ(written(), "1.234.567|7.601");
}

}  // namespace
