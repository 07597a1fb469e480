// The plug-in's Windows descriptions taken apart into name, edition, build and width.
#include "ingest/OsDescription.h"

#include <gtest/gtest.h>

namespace {

using S = std::optional<std::string>;
using N = std::optional<std::int64_t>;
using B = std::optional<int>;

// Feeds each description to ParseOsDescription and compares the four optional fields one by one.
// The table pairs spellings that must give the same result with texts where a field has to be
// worked out from another one, such as the name from the build, and with texts that must leave
// fields empty. A new spelling needs only a new row.
TEST(OsDescription, EveryShapeThePlugInWrites)
{
    // Expected values are positional: name, edition, build, bits. A lone {} leaves the whole
    // result empty, as for "Linux 6.1".
    const struct {
        std::string text;
        // An {} inside a row is an empty optional, not an empty string, so a parser that returned
        // "" for an absent edition would fail.
        WindowsVersion expected;
    } cases[] = {
        {"Microsoft Windows 7 Ultimate Edition (build 7601), 64-bit",
         {S("Windows 7"), S("Ultimate Edition"), N(7601), B(64)}},
        {"Microsoft Windows 7 Ultimate Edition (build 7.601), 64-bit",
         {S("Windows 7"), S("Ultimate Edition"), N(7601), B(64)}},
        {"Microsoft Windows 7  (build 7,601), 64-bit", {S("Windows 7"), {}, N(7601), B(64)}},
        {"Microsoft Windows Vista Home Premium Edition (build 6002), 32-bit",
         {S("Windows Vista"), S("Home Premium Edition"), N(6002), B(32)}},
        {"Microsoft Windows Server 2008 R2 Datacenter Edition (core installation) (build 7600), 64-bit",
         {S("Windows Server 2008 R2"), S("Datacenter Edition (core installation)"), N(7600), B(64)}},
        // From Windows 8 on the description names no version: the build does.
        {"Microsoft Professional (build 9200), 64-bit", {S("Windows 8"), S("Professional"), N(9200), B(64)}},
        {"Microsoft  (build 9600), 32-bit", {S("Windows 8.1"), {}, N(9600), B(32)}},
        {"Microsoft  (build 19045), 64-bit", {S("Windows 10"), {}, N(19045), B(64)}},
        {"Microsoft  (build 19.045), 64-bit", {S("Windows 10"), {}, N(19045), B(64)}},
        {"Microsoft Professional (build 22631), 64-bit", {S("Windows 11"), S("Professional"), N(22631), B(64)}},
        // Itanium: no width in the text, but 64-bit all the same.
        {"Microsoft Windows Server 2008 R2 Enterprise Edition for Itanium-based Systems (build 7600)",
         {S("Windows Server 2008 R2"), S("Enterprise Edition for Itanium-based Systems"), N(7600), B(64)}},
        // Before version 6 no width is written.
        {"Microsoft Windows XP Professional (build 2600)", {S("Windows XP"), S("Professional"), N(2600), B(32)}},
        {"Microsoft Windows XP Home Edition (build 2600)", {S("Windows XP"), S("Home Edition"), N(2600), B(32)}},
        {"Microsoft Windows XP Professional x64 Edition (build 3790)",
         {S("Windows XP"), S("Professional x64 Edition"), N(3790), B(64)}},
        {"Microsoft Windows Server 2003 R2, Enterprise x64 Edition (build 3790)",
         {S("Windows Server 2003 R2"), S("Enterprise x64 Edition"), N(3790), B(64)}},
        {"Microsoft Windows Storage Server 2003Standard Edition (build 3790)",
         {S("Windows Storage Server 2003"), S("Standard Edition"), N(3790), B(32)}},
        {"Microsoft Windows Server 2003,  (build 3790)", {S("Windows Server 2003"), {}, N(3790), B(32)}},
        {"Microsoft Windows 2000 Advanced Server (build 2195)",
         {S("Windows 2000"), S("Advanced Server"), N(2195), B(32)}},
        // Not the plug-in's description: nothing is guessed.
        {"Linux 6.1", {}},
        {"", {}},
        {"Microsoft Windows 7 Ultimate Edition (build ?), 64-bit", {S("Windows 7"), S("Ultimate Edition"), {}, B(64)}},
    };
    // The checks don't stop at the first mismatch, and the description is printed with each, since
    // a row has no other name.
    for (const auto& c : cases) {
        const WindowsVersion parsed = ParseOsDescription(c.text);
        EXPECT_EQ(parsed.name, c.expected.name) << c.text;
        // The edition can follow the name without a space: "2003Standard Edition" must still split
        // after 2003.
        EXPECT_EQ(parsed.edition, c.expected.edition) << c.text;
        // "7601", "7.601" and "7,601" all give 7601. For "?" the build stays empty while the other
        // three fields are still filled.
        EXPECT_EQ(parsed.build, c.expected.build) << c.text;
        // Without a written width, "x64" or "Itanium" in the text gives 64, and build 2600 without
        // either gives 32.
        EXPECT_EQ(parsed.bits, c.expected.bits) << c.text;
    }
}

}  // namespace
