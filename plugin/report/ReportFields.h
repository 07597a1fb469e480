#pragma once
#include "FieldMap.h"

#include <string>

// The two halves of a report. Both probe the machine afresh on every call.

// "procesador", "resolucion", "memoria", "hash".
FieldMap HardwareFields();

// "windowed", "version", "capitulo", "dispositivo", "idioma", "idioma_os", "sistema".
// Installs the user's default locale process-wide (through the language probe).
FieldMap GameFields(std::string windowed, std::string chapter, std::string language, std::string version);
