/*
 * Turns the fields of a body into a report's typed columns. The order matters: the locale's raw
 * bytes choose the code page, the code page decodes the texts, and the numbers, switches and
 * Windows version are parsed from the decoded texts. A field that is missing or doesn't parse
 * leaves its column empty and never refuses the report.
 */
#include "Report.h"

#include "CodePage.h"
#include "GroupedNumber.h"

#include <algorithm>
#include <stdexcept>

namespace {

constexpr int kFallbackCodePage = 1252;

// Text columns hold no NUL (PostgreSQL can't): an escaped \u0000 shows as U+FFFD.
std::string WithoutNul(std::string text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\0') {
            out += "\xEF\xBF\xBD";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::optional<bool> ParseWindowed(std::string_view text)
{
    std::string word;
    for (const char c : text) {
        // Drops spaces wherever they stand and lowers ASCII letters only, so " True " is compared
        // as "true".
        if (c != ' ') word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
    if (word == "0" || word == "false" || word == "no" || word == "off") return false;
    return std::nullopt;
}

Report MakeReport(const BodyFields& fields, std::string rawBody, std::int64_t receivedAtMs)
{
    Report report;
    report.receivedAtMs = receivedAtMs;
    report.rawBody = std::move(rawBody);

    if (const auto locale = fields.find("idioma_os"); locale != fields.end()) {
        report.codePage = CodePageOfLocale(locale->second.Bytes());
    }
    // Null in two cases: the locale gave no code page, or there is no decoder for the one it gave.
    // In the second case report.codePage keeps its number although the fallback decodes the texts.
    CodePageDecoder* decoder = report.codePage ? CodePageDecoder::OfThisThread(*report.codePage) : nullptr;
    if (decoder == nullptr) {
        report.codePageUnknown = true;
        decoder = CodePageDecoder::OfThisThread(kFallbackCodePage);
        if (decoder == nullptr) throw std::runtime_error("iconv does not know code page 1252");
    }
    auto text = [&](std::string_view key) -> std::optional<std::string> {
        const auto found = fields.find(key);
        if (found == fields.end()) return std::nullopt;
        return WithoutNul(found->second.ToUtf8([&](const std::string& bytes) { return decoder->Decode(bytes); }));
    };

    report.machineHash = text("hash");
    report.chapter = text("capitulo");
    report.language = text("idioma");
    report.gameVersion = text("version");
    report.message = text("message");
    report.device = text("dispositivo");
    report.processor = text("procesador");
    report.locale = text("idioma_os");
    report.osDescription = text("sistema");

    if (const auto windowed = text("windowed")) report.windowed = ParseWindowed(*windowed);
    if (report.osDescription) report.os = ParseOsDescription(*report.osDescription);
    // Needs the decoded text: a no-break space is the single byte A0 in Windows-1252, but the
    // number reader knows it only as UTF-8.
    if (const auto memory = text("memoria")) report.memoryBytes = ParseGroupedNumber(*memory);
    if (const auto screen = text("resolucion")) {
        // Width and height are set together or not at all: "1.920x1.080" gives 1920 and 1080.
        if (const auto size = ParseScreenSize(*screen)) {
            report.screenWidth = size->width;
            report.screenHeight = size->height;
        }
    }
    return report;
}
