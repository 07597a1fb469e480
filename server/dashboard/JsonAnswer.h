#pragma once
// The dashboard's JSON answers: never cached, with the page's headers (AddPageHeaders).
#include "http/HttpMessages.h"

#include <nlohmann/json.hpp>

#include <string>

// JSON text; invalid UTF-8 in a text is replaced, never thrown about.
std::string Dump(const nlohmann::json& value);

HttpResponse JsonResponse(unsigned status, const std::string& body);
// {"error": message}
HttpResponse JsonError(unsigned status, const std::string& message);

// Headers that keep the browser to the dashboard's own files: no inline or foreign
// scripts, no framing, no referrer.
void AddPageHeaders(HttpResponse& response);
