#pragma once
// The one shape a report body may have: one flat JSON object whose values are all strings.
// The plug-in writes its texts in the player's ANSI code page, not UTF-8, so a body's bytes
// above 127 are code-page bytes; they come out of the check unchanged, for CodePage to
// decode once the code page is known.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// A value as it stood in the body: code-page bytes, except that a \uXXXX escape beyond
// ASCII names a Unicode character. Kept apart until the code page is known.
class BodyText {
public:
    // The bytes between the quotes after unescaping, \u escapes beyond ASCII as
    // ReportBody's own marking (see ReportBody.cpp).
    explicit BodyText(std::string carrier) : carrier_(std::move(carrier)) {}

    // Decoded to UTF-8: runs of bytes through decodeBytes, escaped characters as they are.
    template <class DecodeBytes> std::string ToUtf8(DecodeBytes&& decodeBytes) const;
    // The bytes alone (for texts such as idioma_os, which are ASCII).
    std::string Bytes() const;

    bool operator==(const BodyText&) const = default;

private:
    std::string carrier_;
};

using BodyFields = std::map<std::string, BodyText, std::less<>>;

struct BodyError {
    std::string reason;  // a short code for metrics and the rejects table
    std::string detail;  // for people
};

struct ParsedBody {
    BodyFields fields;
    std::optional<BodyError> error;
};

ParsedBody ParseReportBody(std::string_view body);

// ----------------------------------------------------------------------------------------

namespace body_detail {
// A byte b from 0x80 up travels through the JSON parser as the private-use character
// U+F700 + b, three bytes EF 9E|9F xx in UTF-8.
inline bool IsCarriedByte(std::string_view s, std::size_t i)
{
    return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xEF
        && (static_cast<unsigned char>(s[i + 1]) & 0xFE) == 0x9E;
}
inline char CarriedByte(std::string_view s, std::size_t i)
{
    return static_cast<char>(0x80 | ((static_cast<unsigned char>(s[i + 1]) & 0x01) << 6)
                             | (static_cast<unsigned char>(s[i + 2]) & 0x3F));
}
// Length of the UTF-8 sequence that starts with lead.
inline std::size_t Utf8Length(unsigned char lead)
{
    return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}
}  // namespace body_detail

template <class DecodeBytes> std::string BodyText::ToUtf8(DecodeBytes&& decodeBytes) const
{
    using namespace body_detail;
    std::string out;
    std::string bytes;
    const std::string_view s = carrier_;
    for (std::size_t i = 0; i < s.size();) {
        const auto lead = static_cast<unsigned char>(s[i]);
        if (lead < 0x80) {
            bytes += s[i++];
        } else if (IsCarriedByte(s, i)) {
            bytes += CarriedByte(s, i);
            i += 3;
        } else {
            // A character from a \u escape: already Unicode.
            if (!bytes.empty()) out += decodeBytes(std::exchange(bytes, {}));
            const std::size_t length = Utf8Length(lead);
            out.append(s.substr(i, length));
            i += length;
        }
    }
    if (!bytes.empty()) out += decodeBytes(bytes);
    return out;
}
