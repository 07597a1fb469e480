#pragma once
#include <cstdint>
#include <string>

// Machine facts for a report; stateless, made afresh by each field builder.
class SystemInfo {
public:
    virtual ~SystemInfo() = default;

    std::string GetProcessorName() const;
    std::string GetScreenResolution() const;
    std::uint64_t GetTotalMemory() const;
    // Installs the user's default locale process-wide; throws when it has no name.
    std::string GetOsLanguage() const;
    std::string GetOsDescription() const;
    std::string GetMacHash() const;
};
