#pragma once
// The one shape a report body may have: one flat JSON object whose values are all strings,
// read by the reader that the collector, the tests and the fuzzers share. The plug-in
// writes its texts in the player's ANSI code page, not UTF-8, so a body's bytes above 127
// are code-page bytes; they come out of the check unchanged, for CodePage to decode once
// the code page is known.
#include "ReportBodyReader.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// A value as it stood in the body: code-page bytes, except that a \uXXXX escape beyond
// ASCII names a Unicode character. Kept apart until the code page is known.
using BodyText = report_body::Text;

// Found by a plain name: fields.find("idioma_os").
using BodyFields = std::map<BodyText, BodyText, std::less<>>;

struct BodyError {
    std::string reason;  // a short code for metrics and the rejects table
    std::string detail;  // for people
};

struct ParsedBody {
    BodyFields fields;
    std::optional<BodyError> error;
};

ParsedBody ParseReportBody(std::string_view body);
