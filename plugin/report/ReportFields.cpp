#include "ReportFields.h"

#include "SystemInfo.h"

#include <cstdint>
#include <sstream>
#include <utility>

FieldMap HardwareFields()
{
    SystemInfo info;
    FieldMap fields;
    // Made before any probe runs: it takes the default locale current now, so the first
    // report of a process (before the language probe) writes plain digits.
    std::ostringstream memory;
    fields.emplace("procesador", info.GetProcessorName());
    fields.emplace("resolucion", info.GetScreenResolution());
    memory << static_cast<std::uint64_t>(info.GetTotalMemory());
    fields.emplace("memoria", memory.str());
    fields.emplace("hash", info.GetMacHash());
    return fields;
}

FieldMap GameFields(std::string windowed, std::string chapter, std::string language, std::string version)
{
    FieldMap fields;
    fields.emplace("windowed", std::move(windowed));
    fields.emplace("version", std::move(version));
    fields.emplace("capitulo", std::move(chapter));
    fields.emplace("dispositivo", "windows");
    fields.emplace("idioma", std::move(language));
    SystemInfo info;
    fields.emplace("idioma_os", info.GetOsLanguage());
    // After the language probe: the build number carries the user's digit grouping.
    fields.emplace("sistema", info.GetOsDescription());
    return fields;
}
