#pragma once
#include <array>
#include <cstdint>
#include <string>

// What one CPUID leaf gives.
struct CpuidRegisters {
    std::uint32_t eax = 0;
    std::uint32_t ebx = 0;
    std::uint32_t ecx = 0;
    std::uint32_t edx = 0;
};

// The three leaves that hold the brand text.
inline constexpr std::uint32_t kFirstBrandLeaf = 0x80000002;
using BrandLeaves = std::array<CpuidRegisters, 3>;

// The processor name from the brand leaves: 16 bytes per leaf up to the highest
// extended leaf the processor has, cut at the first zero byte, spaces trimmed
// at both ends (inner runs stay).
std::string ProcessorNameFromCpuid(std::uint32_t highestExtendedLeaf, const BrandLeaves& leaves);

// The name of the processor this runs on.
std::string ReadProcessorName();
