#pragma once
#include "PluginInterface.h"

// Writes the eight entries of the class "Statistics" into the engine's table.
void FillStatisticsClass(ClassDefinition& table);
