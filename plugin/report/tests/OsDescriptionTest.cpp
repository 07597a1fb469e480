/*
 * Feeds hand-made version facts to ComposeWindowsDescription and compares the whole text, so no
 * result depends on the machine running the tests. The table covers the version families, further
 * cases check that unsupported facts give no text, and the last test swaps the global C++ locale
 * to show that the build number follows its digit grouping. The table expects plain digits, so the
 * swapped locale must be put back afterwards.
 */
#include "OsDescription.h"

#include <gtest/gtest.h>

#include <locale>

namespace {

struct DescriptionCase {
    WindowsVersionFacts facts;
    const wchar_t* text;
};

// version, build, platform, suite, product type, architecture, product code, R2 flag
WindowsVersionFacts Facts(std::uint32_t major, std::uint32_t minor, std::uint32_t build, std::uint8_t type,
                          std::uint16_t architecture, std::uint16_t suite = 0, std::uint32_t code = 0, bool r2 = false)
{
    // The platform is fixed at 2 here; a test that needs another one changes the field afterwards.
    return {major, minor, build, 2, suite, type, architecture, code, r2};
}

TEST(ComposeWindowsDescription, ExamplesOfEveryFamily)
{
    // The expected texts are exact, odd spacing included: an unlisted product code leaves two
    // spaces before "(build", and some 5.2 names run straight into the edition. Changing such a
    // text in the composer means changing it here.
    const DescriptionCase cases[] = {
        {Facts(6, 1, 7601, 1, 9, 0, 1), L"Microsoft Windows 7 Ultimate Edition (build 7601), 64-bit"},
        {Facts(6, 0, 6002, 1, 0, 0, 3), L"Microsoft Windows Vista Home Premium Edition (build 6002), 32-bit"},
        {Facts(6, 1, 7600, 3, 9, 0, 12),
         L"Microsoft Windows Server 2008 R2 Datacenter Edition (core installation) (build 7600), 64-bit"},
        {Facts(6, 0, 6001, 2, 0, 0, 8), L"Microsoft Windows Server 2008 Datacenter Edition (build 6001), 32-bit"},
        {Facts(6, 2, 9200, 1, 9, 0, 48), L"Microsoft Professional (build 9200), 64-bit"},
        {Facts(6, 2, 9200, 1, 9, 0, 101), L"Microsoft  (build 9200), 64-bit"},
        {Facts(6, 1, 7601, 1, 9, 0, 28), L"Microsoft Windows 7  (build 7601), 64-bit"},
        {Facts(10, 0, 19045, 1, 9, 0, 48), L"Microsoft  (build 19045), 64-bit"},
        {Facts(6, 1, 7601, 3, 6, 0, 15),
         L"Microsoft Windows Server 2008 R2 Enterprise Edition for Itanium-based Systems (build 7601)"},
        {Facts(5, 1, 2600, 1, 0), L"Microsoft Windows XP Professional (build 2600)"},
        {Facts(5, 1, 2600, 1, 0, 0x0200), L"Microsoft Windows XP Home Edition (build 2600)"},
        {Facts(5, 2, 3790, 1, 9), L"Microsoft Windows XP Professional x64 Edition (build 3790)"},
        {Facts(5, 2, 3790, 3, 9, 0x0002, 0, true),
         L"Microsoft Windows Server 2003 R2, Enterprise x64 Edition (build 3790)"},
        {Facts(5, 2, 3790, 3, 0, 0x2000), L"Microsoft Windows Storage Server 2003Standard Edition (build 3790)"},
        {Facts(5, 2, 3790, 3, 0, 0x8000 | 0x0400), L"Microsoft Windows Home ServerWeb Edition (build 3790)"},
        {Facts(5, 2, 3790, 3, 6), L"Microsoft Windows Server 2003,  (build 3790)"},
        {Facts(5, 2, 3790, 3, 6, 0x0080),
         L"Microsoft Windows Server 2003, Datacenter Edition for Itanium-based Systems (build 3790)"},
        {Facts(5, 2, 3790, 3, 9), L"Microsoft Windows Server 2003, Standard x64 Edition (build 3790)"},
        {Facts(5, 2, 3790, 3, 0, 0x4000 | 0x0080),
         L"Microsoft Windows Server 2003, Compute Cluster Edition (build 3790)"},
        {Facts(5, 2, 3790, 3, 0, 0x0080 | 0x0002), L"Microsoft Windows Server 2003, Datacenter Edition (build 3790)"},
        {Facts(5, 0, 2195, 3, 0, 0x0002), L"Microsoft Windows 2000 Advanced Server (build 2195)"},
        {Facts(5, 0, 2195, 1, 0, 0x0080), L"Microsoft Windows 2000 Professional (build 2195)"},
        {Facts(5, 0, 2195, 3, 0), L"Microsoft Windows 2000 Server (build 2195)"},
    };
    for (const DescriptionCase& c : cases) {
        const std::optional<std::wstring> text = ComposeWindowsDescription(c.facts);
        // Stops the test on an empty result, which the next line would otherwise dereference.
        ASSERT_TRUE(text.has_value()) << testing::PrintToString(c.text);
        EXPECT_EQ(*text, c.text);
    }
}

TEST(ComposeWindowsDescription, NothingBeforeVersion5OrOutsideNt)
{
    EXPECT_FALSE(ComposeWindowsDescription(Facts(4, 0, 1381, 1, 0)).has_value());
    // The same facts give a Windows 7 text in the table above, so only the changed platform can
    // cause the empty result.
    WindowsVersionFacts windows98 = Facts(6, 1, 7601, 1, 9, 0, 1);
    windows98.platformId = 1;
    EXPECT_FALSE(ComposeWindowsDescription(windows98).has_value());
}

// A locale that groups thousands by a point, as the user's often does.
class PointGrouping final : public std::numpunct<wchar_t> {
protected:
    wchar_t do_thousands_sep() const override { return L'.'; }
    // One byte of value 3, not the character '3': groups of three digits, the last size repeating,
    // so 19045 becomes 19.045.
    std::string do_grouping() const override { return "\3"; }
};

// Sets the global C++ locale for one scope and restores the earlier one on leaving, also when a
// failed assertion returns early. Without that, later tests in this process would see grouped
// digits.
class ScopedGlobalLocale {
public:
    // std::locale::global returns the locale it replaces, so one call both installs the new one
    // and saves the old.
    explicit ScopedGlobalLocale(const std::locale& locale) : previous_(std::locale::global(locale)) {}
    ~ScopedGlobalLocale() { std::locale::global(previous_); }

private:
    std::locale previous_;
};

TEST(ComposeWindowsDescription, BuildNumberGroupedAsTheProcessLocaleGroups)
{
    // The locale takes ownership of the facet and deletes it, so there is no delete here. Only the
    // wchar_t facet is replaced; narrow streams keep plain digits.
    const ScopedGlobalLocale grouping(std::locale(std::locale::classic(), new PointGrouping));
    EXPECT_EQ(ComposeWindowsDescription(Facts(6, 1, 7601, 1, 9, 0, 1)),
              L"Microsoft Windows 7 Ultimate Edition (build 7.601), 64-bit");
    EXPECT_EQ(ComposeWindowsDescription(Facts(10, 0, 19045, 1, 9)), L"Microsoft  (build 19.045), 64-bit");
}

}  // namespace
