#include "FlatJson.h"

namespace {

class Reader {
public:
    explicit Reader(std::string_view text) : text(text) {}

    FlatJsonResult Object()
    {
        FlatJsonResult result;
        SkipSpace();
        if (!Take('{')) return Error("no opening brace");
        SkipSpace();
        if (!Take('}')) {
            for (;;) {
                std::string key;
                std::string value;
                SkipSpace();
                if (!String(key)) return Error("bad key: " + reason);
                SkipSpace();
                if (!Take(':')) return Error("no colon after a key");
                SkipSpace();
                if (!String(value)) return Error("bad value: " + reason);
                result.members.emplace_back(std::move(key), std::move(value));
                SkipSpace();
                if (Take('}')) break;
                if (!Take(',')) return Error("no comma or closing brace after a member");
            }
        }
        SkipSpace();
        if (at != text.size()) return Error("bytes after the object");
        return result;
    }

private:
    FlatJsonResult Error(std::string why) const
    {
        FlatJsonResult result;
        result.error = std::move(why) + " at offset " + std::to_string(at);
        return result;
    }

    bool AtEnd() const { return at >= text.size(); }
    unsigned char Peek() const { return static_cast<unsigned char>(text[at]); }

    bool Take(char c)
    {
        if (AtEnd() || text[at] != c) return false;
        ++at;
        return true;
    }

    void SkipSpace()
    {
        while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) ++at;
    }

    bool Refuse(const char* why)
    {
        reason = why;
        return false;
    }

    static int HexValue(unsigned char c)
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool String(std::string& out)
    {
        if (!Take('"')) return Refuse("not a string");
        for (;;) {
            if (AtEnd()) return Refuse("unterminated string");
            const unsigned char c = Peek();
            ++at;
            if (c == '"') return true;
            if (c < 0x20) return Refuse("raw control byte in a string");
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (AtEnd()) return Refuse("escape at the end");
            const unsigned char e = Peek();
            ++at;
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                if (text.size() - at < 4) return Refuse("short \\u escape");
                int code = 0;
                for (int i = 0; i < 4; ++i) {
                    const int digit = HexValue(Peek());
                    if (digit < 0) return Refuse("bad hex digit in \\u escape");
                    code = code * 16 + digit;
                    ++at;
                }
                if (code > 0x7f) return Refuse("\\u escape beyond one code-page byte");
                out += static_cast<char>(code);
                break;
            }
            default: return Refuse("unknown escape");
            }
        }
    }

    std::string_view text;
    std::size_t at = 0;
    std::string reason;
};

}  // namespace

FlatJsonResult DecodeFlatJson(std::string_view text)
{
    return Reader(text).Object();
}

std::optional<Members> ParseFlatObject(std::string_view text)
{
    FlatJsonResult result = DecodeFlatJson(text);
    if (!result.ok()) return std::nullopt;
    return std::move(result.members);
}

std::optional<std::string> Member(const Members& members, std::string_view key)
{
    for (const auto& [name, value] : members) {
        if (name == key) return value;
    }
    return std::nullopt;
}
