#pragma once
// What the server does with a report request, and its other pages: the routes of the
// ingest listener.
#include "GroupCommit.h"
#include "privacy/MachineKey.h"
#include "http/HttpMessages.h"
#include "Metrics.h"
#include "Settings.h"

#include <vector>

// store is null when the server answers without storing (--no-store).
// key: what machine hashes are keyed with before anything is kept (null without a store).
std::vector<HttpRoute> IngestRoutes(const Settings& settings, Metrics& metrics, GroupCommit* store,
                                    const MachineKey* key);
