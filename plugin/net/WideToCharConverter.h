#pragma once
#include <string>

// Turns wide system text into the narrow text of the runtime library's current locale.
class WideToCharConverter {
public:
    virtual ~WideToCharConverter() = default;
    std::string Convert(std::wstring text) const;
};
