#include "FlatJson.h"

namespace {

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
                case '"':
                case '\\':
                case '/': value += e; break;
                case 'u': {
                    // Reports escape control bytes alone: \u00XX stands for byte XX.
                    if (text.size() - at < 4 || text.substr(at, 2) != "00") {
                        return std::nullopt;
                    }
                    unsigned byte = 0;
                    for (const char h : text.substr(at + 2, 2)) {
                        const int digit = h >= '0' && h <= '9' ? h - '0'
                            : h >= 'a' && h <= 'f'             ? h - 'a' + 10
                            : h >= 'A' && h <= 'F'             ? h - 'A' + 10
                                                               : -1;
                        if (digit < 0) {
                            return std::nullopt;
                        }
                        byte = byte * 16 + static_cast<unsigned>(digit);
                    }
                    value += static_cast<char>(byte);
                    at += 4;
                    break;
                }
                default: return std::nullopt;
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
    for (const auto& [name, value] : members) {
        if (name == key) {
            return value;
        }
    }
    return std::nullopt;
}
