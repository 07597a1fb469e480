#pragma once
// The routes of what the studio sets rather than reads: notes and the markers they make
// on the charts, alert receivers, rules and digests, and the weekly digest itself. Their
// least roles are in Roles.cpp. Reads go to the dashboard's read-only workers; changes
// to a writer on the storing server's database (none on a dashboard-only server: 503).
#include "QueryWorkers.h"
#include "http/HttpMessages.h"

#include <vector>

// writers: null when this server does not store.
std::vector<HttpRoute> StudioRoutes(QueryWorkers& readers, QueryWorkers* writers);
