/*
 * Gathers the members that the shared reader hands over; a bad verdict drops them all and returns
 * only the error.
 */
#include "ReportBody.h"

ParsedBody ParseReportBody(std::string_view body)
{
    ParsedBody parsed;
    report_body::Verdict verdict = report_body::ReadMembers(
        body, [&](BodyText key, BodyText value) { parsed.fields.emplace(std::move(key), std::move(value)); });
    if (!verdict.ok()) {
        return {{}, BodyError{std::string(report_body::ReasonCode(verdict.fault)), std::move(verdict.detail)}};
    }
    return parsed;
}
