/*
 * Packs sample brand texts into CPUID-style register words and checks the name
 * ProcessorNameFromCpuid rebuilds from them. Each case also sets the highest leaf the processor
 * claims, which limits how much of the text may be used.
 */
#include "ProcessorName.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

// The registers a processor whose brand bytes are `brand` (up to 48, zero-padded) gives.
BrandLeaves LeavesOf(std::string_view brand)
{
    EXPECT_LE(brand.size(), 48u);
    std::string bytes(brand);
    // Padding to 48 bytes lets word read every position without running past the end.
    bytes.resize(48, '\0');
    BrandLeaves leaves{};
    // Packs four bytes with the lowest first: "Inte" becomes 0x65746e49. The cast to unsigned char
    // keeps a byte above 127 from being sign-extended.
    auto word = [&](std::size_t at) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i)
            value |= std::uint32_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
        return value;
    };
    for (std::size_t leaf = 0; leaf < leaves.size(); ++leaf) {
        // Each leaf carries 16 bytes, four per register, so the third leaf starts at byte 32.
        const std::size_t at = 16 * leaf;
        leaves[leaf] = {word(at), word(at + 4), word(at + 8), word(at + 12)};
    }
    return leaves;
}

struct BrandCase {
    std::uint32_t highestLeaf;
    std::string_view brand;
    std::string_view name;
};

TEST(ProcessorNameFromCpuid, AssemblesAndTrimsTheBrandText)
{
    using namespace std::string_view_literals;
    constexpr std::string_view full48 = "Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz Tokyo!";
    static_assert(full48.size() == 48);
    // With only leaf 0x80000002 available, the first 16 bytes remain: "Intel(R) Xeon(R)".
    const BrandCase cases[] = {
        // Right-aligned brand: leading spaces go, the inner double space stays.
        {0x80000004, "              Intel(R) Pentium(R) 4 CPU  3.00GHz", "Intel(R) Pentium(R) 4 CPU  3.00GHz"},
        {0x80000004, "AMD EPYC 7B13 64-Core Processor                ", "AMD EPYC 7B13 64-Core Processor"},
        {0x80000008, full48, full48},
        {0x80000004, "                                                ", ""},
        {0x80000004, "", ""},
        {0x80000004, "Cut\0here after the zero byte"sv, "Cut"},
        {0x80000004, "\tTabs stay\t ", "\tTabs stay\t"},
        // Leaves the processor lacks are not read, whatever their registers hold.
        {0x80000003, full48, "Intel(R) Xeon(R) CPU E5-2680 v4"},
        {0x80000002, full48, full48.substr(0, 16)},
        {0x80000001, full48, ""},
        {0x80000000, full48, ""},
        {0x0000000d, full48, ""},
    };
    for (const BrandCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.highestLeaf << " '" << c.brand << "'");
        EXPECT_EQ(ProcessorNameFromCpuid(c.highestLeaf, LeavesOf(c.brand)), c.name);
    }
}

}  // namespace
