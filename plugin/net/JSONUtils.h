#pragma once
#include "FieldMap.h"

#include <string>

// Writes a field map as the one-line JSON object of a report body.
class JSONUtils {
public:
    virtual ~JSONUtils() = default;
    std::string MapToJSON(FieldMap fields) const;
};
