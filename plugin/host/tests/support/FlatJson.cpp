/*
 * Reads one JSON object whose values are all strings into a list of pairs, and looks keys up in
 * such a list. One cursor runs forward over the text, and the first thing out of place, be it a
 * number as a value or text after the closing brace, gives nullopt with no partial result.
 */
#include "FlatJson.h"

namespace {

// Holds a view, so the text must outlive it. After a failed String the cursor may stand mid-text;
// the parser then gives up.
class Reader {
public:
    explicit Reader(std::string_view text) : text(text) {}

    void SkipSpace()
    {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) {
            ++at;
        }
    }
    bool Take(char c)
    {
        // Space stays consumed even on a mismatch, which lets the caller try another character at
        // the same place.
        SkipSpace();
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    }
    std::optional<std::string> String()
    {
        if (!Take('"')) {
            return std::nullopt;
        }
        std::string value;
        while (at < text.size()) {
            const char c = text[at++];
            if (c == '"') {
                return value;
            }
            if (c == '\\') {
                // A backslash as the last byte has no partner to read.
                if (at == text.size()) {
                    return std::nullopt;
                }
                const char e = text[at++];
                switch (e) {
                case 'n': value += '\n'; break;
                case 'r': value += '\r'; break;
                case 't': value += '\t'; break;
                case 'b': value += '\b'; break;
                case 'f': value += '\f'; break;
                case '"': case '\\': case '/': value += e; break;
                default: return std::nullopt;  // \u is not needed for reports
                }
            } else {
                value += c;
            }
        }
        return std::nullopt;
    }
    bool AtEnd()
    {
        SkipSpace();
        return at == text.size();
    }

private:
    std::string_view text;
    std::size_t at = 0;
};

}  // namespace

std::optional<Members> ParseFlatObject(std::string_view json)
{
    Reader reader(json);
    Members members;
    if (!reader.Take('{')) {
        return std::nullopt;
    }
    if (!reader.Take('}')) {
        do {
            auto key = reader.String();
            if (!key || !reader.Take(':')) {
                return std::nullopt;
            }
            // Runs again after each comma, so {"a":"b",} fails here on the brace.
            auto value = reader.String();
            if (!value) {
                return std::nullopt;
            }
            members.emplace_back(std::move(*key), std::move(*value));
        } while (reader.Take(','));
        if (!reader.Take('}')) {
            return std::nullopt;
        }
    }
    if (!reader.AtEnd()) {
        return std::nullopt;
    }
    return members;
}

std::optional<std::string> Member(const Members& members, std::string_view key)
{
    // The parser keeps duplicate keys in order; the first one wins here.
    for (const auto& [name, value] : members) {
        if (name == key) {
            return value;
        }
    }
    return std::nullopt;
}
