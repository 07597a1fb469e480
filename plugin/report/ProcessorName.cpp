/*
 * Reads the processor's brand text through CPUID. ReadProcessorName asks for the highest extended
 * leaf first, then for the brand leaves within it; ProcessorNameFromCpuid joins their registers
 * into text, without touching the processor.
 */
#include "ProcessorName.h"

#include <cpuid.h>

#include <string_view>

namespace {

// Low byte first is the order of the characters: 0x756e6547 appends "Genu".
void AppendLittleEndian(std::string& bytes, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(value >> shift));
}

std::string TrimSpaces(std::string_view text)
{
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(' ');
    return std::string(text.substr(first, last - first + 1));
}

CpuidRegisters Cpuid(std::uint32_t leaf)
{
    CpuidRegisters r;
    __cpuid(leaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

}  // namespace

std::string ProcessorNameFromCpuid(std::uint32_t highestExtendedLeaf, const BrandLeaves& leaves)
{
    std::string brand;
    // A highest leaf of 0x80000003 admits two leaves, 32 bytes; below 0x80000002 the name is
    // empty.
    for (std::uint32_t i = 0; i < leaves.size() && kFirstBrandLeaf + i <= highestExtendedLeaf; ++i) {
        AppendLittleEndian(brand, leaves[i].eax);
        AppendLittleEndian(brand, leaves[i].ebx);
        AppendLittleEndian(brand, leaves[i].ecx);
        AppendLittleEndian(brand, leaves[i].edx);
    }
    // Without a zero byte, find gives npos and the full text is kept.
    return TrimSpaces(std::string_view(brand).substr(0, brand.find('\0')));
}

std::string ReadProcessorName()
{
    const std::uint32_t highest = Cpuid(0x80000000).eax;
    // Only the brand leaves are asked for: the others' answers would go unused.
    BrandLeaves leaves{};
    for (std::uint32_t i = 0; i < leaves.size() && kFirstBrandLeaf + i <= highest; ++i)
        leaves[i] = Cpuid(kFirstBrandLeaf + i);
    return ProcessorNameFromCpuid(highest, leaves);
}
