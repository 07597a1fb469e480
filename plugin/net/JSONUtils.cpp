#include "JSONUtils.h"

namespace {

// Writes text as the inside of a JSON string: quote, backslash and control bytes are
// escaped so that any script text keeps the report parseable; every other byte,
// those above 127 included, goes out unchanged.
void AppendEscaped(std::string& out, const std::string& text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out += kHex[byte >> 4];
                out += kHex[byte & 0x0f];
            } else {
                out += c;
            }
        }
    }
}

}  // namespace

std::string JSONUtils::MapToJSON(FieldMap fields) const
{
    std::string json = "{ ";
    bool first = true;
    for (const auto& [key, value] : fields) {
        if (!first) json += ", ";
        first = false;
        json += '"';
        AppendEscaped(json, key);
        json += "\": \"";
        AppendEscaped(json, value);
        json += '"';
    }
    json += " }";
    return json;
}
