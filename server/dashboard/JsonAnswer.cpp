/*
 * Builds the dashboard's JSON responses and adds the browser restrictions to a response. JsonError
 * passes its text through Dump and then JsonResponse, so errors carry the same content type and
 * cache header as other answers.
 */
#include "JsonAnswer.h"

std::string Dump(const nlohmann::json& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

HttpResponse JsonResponse(unsigned status, const std::string& body)
{
    HttpResponse response;
    response.status = status;
    response.body = body;
    response.contentType = "application/json; charset=utf-8";
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

HttpResponse JsonError(unsigned status, const std::string& message)
{
    return JsonResponse(status, Dump(nlohmann::json{{"error", message}}));
}

void AddPageHeaders(HttpResponse& response)
{
    // These are appended, not replaced, so a second call on one response would repeat each header.
    response.headers.emplace_back("Content-Security-Policy",
                                  "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; "
                                  "form-action 'self'; frame-ancestors 'none'");
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.headers.emplace_back("X-Frame-Options", "DENY");
    response.headers.emplace_back("Referrer-Policy", "no-referrer");
}
