/*
 * Parses one flat JSON object in a single forward pass, with no backtracking. Object walks the
 * grammar and calls String for each key and value, and both move the shared cursor pos_. When
 * String refuses, it leaves the cause in reason_, which Object puts into the error text together
 * with the offset reached.
 */
#include "FlatJsonDecoder.h"

namespace {

class Reader {
public:
    explicit Reader(const std::string& text) : text_(text) {}

    FlatJsonResult Object()
    {
        FlatJsonResult result;
        SkipSpace();
        if (!Take('{')) return Error("no opening brace");
        SkipSpace();
        if (!Take('}')) {
            // A comma leads back to a key, so a trailing one fails: after {"a":"1", the closing
            // brace is refused as a bad key.
            for (;;) {
                std::string key;
                std::string value;
                SkipSpace();
                if (!String(key)) return Error("bad key: " + reason_);
                SkipSpace();
                if (!Take(':')) return Error("no colon after a key");
                SkipSpace();
                if (!String(value)) return Error("bad value: " + reason_);
                result.members.emplace_back(std::move(key), std::move(value));
                SkipSpace();
                if (Take('}')) break;
                if (!Take(',')) return Error("no comma or closing brace after a member");
            }
        }
        SkipSpace();
        if (pos_ != text_.size()) return Error("bytes after the object");
        return result;
    }

private:
    // Starts from a fresh result, so members read before the failure are dropped. For { "a": 1 }
    // the cursor stands on the 1, giving offset 7.
    FlatJsonResult Error(std::string why) const
    {
        FlatJsonResult result;
        result.error = std::move(why) + " at offset " + std::to_string(pos_);
        return result;
    }

    bool AtEnd() const { return pos_ >= text_.size(); }
    // Callers check for the end first. Unsigned matters: where char is signed, byte 0xE9 would be
    // negative and fail the control-byte test in String.
    unsigned char Peek() const { return static_cast<unsigned char>(text_[pos_]); }

    bool Take(char c)
    {
        if (AtEnd() || text_[pos_] != c) return false;
        ++pos_;
        return true;
    }

    void SkipSpace()
    {
        while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) ++pos_;
    }

    bool Refuse(const char* why)
    {
        reason_ = why;
        return false;
    }

    static int HexValue(unsigned char c)
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Appends the decoded bytes to out, which may hold a partial string when this returns false.
    bool String(std::string& out)
    {
        if (!Take('"')) return Refuse("not a string");
        for (;;) {
            if (AtEnd()) return Refuse("unterminated string");
            const unsigned char c = Peek();
            ++pos_;
            if (c == '"') return true;
            if (c < 0x20) return Refuse("raw control byte in a string");
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (AtEnd()) return Refuse("escape at the end");
            const unsigned char e = Peek();
            ++pos_;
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
                // pos_ never passes the size, so the subtraction cannot wrap, and the four Peek
                // calls below stay in bounds.
                if (text_.size() - pos_ < 4) return Refuse("short \\u escape");
                int code = 0;
                for (int i = 0; i < 4; ++i) {
                    const int digit = HexValue(Peek());
                    if (digit < 0) return Refuse("bad hex digit in \\u escape");
                    code = code * 16 + digit;
                    ++pos_;
                }
                if (code > 0x7f) return Refuse("\\u escape beyond one code-page byte");
                out += static_cast<char>(code);
                break;
            }
            default: return Refuse("unknown escape");
            }
        }
    }

    // Held by reference, so the text must outlive the Reader.
    const std::string& text_;
    std::string::size_type pos_ = 0;
    std::string reason_;
};

}  // namespace

FlatJsonResult DecodeFlatJson(const std::string& text)
{
    return Reader(text).Object();
}
