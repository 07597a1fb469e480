/*
 * Checks JSON by recursive descent, going through the text from left to right without building any
 * values. The methods share one cursor, at, and one error: a grammar method starts where its
 * construct should begin and, on success, leaves the cursor just past it. On failure it returns
 * false, which its callers pass straight up to Run, so the offset recorded at the point of failure
 * is the one reported. Value picks the method by the first byte, and Object and Array call Value
 * again for what they hold.
 */
#include "JsonValidator.h"

namespace {

// Deeper nesting is refused rather than risking the stack.
constexpr int kMaxDepth = 256;

// Holds only a view, so the caller's bytes must outlive it. One object serves one check: Run
// neither rewinds the cursor nor clears the error.
class Validator {
public:
    explicit Validator(std::string_view text) : text(text) {}

    std::optional<JsonError> Run()
    {
        SkipSpace();
        if (!Value(0)) {
            return error;
        }
        SkipSpace();
        // One good value isn't enough: for "{} x" the cursor stops at offset 3 and the x is
        // refused there.
        if (at != text.size()) {
            Fail("text after the value");
            return error;
        }
        return std::nullopt;
    }

private:
    // Takes the cursor's present position as the offset, so a method that wants another place
    // reported must move at first. The constant false lets a method fail in one return statement.
    bool Fail(const char* reason)
    {
        if (!error) {
            error = JsonError{at, reason};
        }
        return false;
    }

    bool AtEnd() const { return at >= text.size(); }
    // Needs AtEnd() to be false. Where char is signed, a byte from 0x80 up would be negative
    // without the cast, and String would take it for a control character.
    unsigned char Peek() const { return static_cast<unsigned char>(text[at]); }

    void SkipSpace()
    {
        while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) {
            ++at;
        }
    }

    // depth counts the containers around the value, and only '{' and '[' raise it. The outermost
    // container gets depth 1, so 256 levels pass and the 257th is refused.
    bool Value(int depth)
    {
        if (AtEnd()) {
            return Fail("a value is missing");
        }
        switch (Peek()) {
        case '{': return Object(depth + 1);
        case '[': return Array(depth + 1);
        case '"': return String();
        case 't': return Literal("true");
        case 'f': return Literal("false");
        case 'n': return Literal("null");
        default:
            if (Peek() == '-' || (Peek() >= '0' && Peek() <= '9')) {
                return Number();
            }
            return Fail("no value starts here");
        }
    }

    bool Object(int depth)
    {
        if (depth > kMaxDepth) {
            return Fail("nested too deeply");
        }
        ++at;  // {
        SkipSpace();
        if (!AtEnd() && Peek() == '}') {
            ++at;
            return true;
        }
        for (;;) {
            SkipSpace();
            // The loop comes back here after a comma, so a trailing one is refused: in {"a":1,}
            // the '}' at offset 7 starts no member name.
            if (AtEnd() || Peek() != '"') {
                return Fail("a member name (a string) is expected");
            }
            // Names are checked but not remembered, so a repeated name passes.
            if (!String()) {
                return false;
            }
            SkipSpace();
            if (AtEnd() || Peek() != ':') {
                return Fail("':' is expected after a member name");
            }
            ++at;
            SkipSpace();
            if (!Value(depth)) {
                return false;
            }
            SkipSpace();
            if (!AtEnd() && Peek() == ',') {
                ++at;
                continue;
            }
            if (!AtEnd() && Peek() == '}') {
                ++at;
                return true;
            }
            return Fail("',' or '}' is expected");
        }
    }

    bool Array(int depth)
    {
        if (depth > kMaxDepth) {
            return Fail("nested too deeply");
        }
        ++at;  // [
        SkipSpace();
        if (!AtEnd() && Peek() == ']') {
            ++at;
            return true;
        }
        for (;;) {
            SkipSpace();
            if (!Value(depth)) {
                return false;
            }
            SkipSpace();
            if (!AtEnd() && Peek() == ',') {
                ++at;
                continue;
            }
            if (!AtEnd() && Peek() == ']') {
                ++at;
                return true;
            }
            return Fail("',' or ']' is expected");
        }
    }

    bool Literal(std::string_view word)
    {
        // Near the end substr gives a shorter view, so a cut-off "tru" compares unequal instead of
        // reading past the text. What follows the word is left to the caller: "truex" fails in Run
        // at offset 4.
        if (text.substr(at, word.size()) != word) {
            return Fail("no value starts here");
        }
        at += word.size();
        return true;
    }

    // At least one digit is required, which refuses "-", "1." and "1e+" at the place where the
    // digit should stand.
    bool Digits()
    {
        if (AtEnd() || Peek() < '0' || Peek() > '9') {
            return Fail("a digit is expected");
        }
        while (!AtEnd() && Peek() >= '0' && Peek() <= '9') {
            ++at;
        }
        return true;
    }

    bool Number()
    {
        if (Peek() == '-') {
            ++at;
        }
        if (!AtEnd() && Peek() == '0') {
            // A leading zero must be the whole integer part: "0.5" goes on to the fraction, while
            // "01" is refused at offset 1.
            ++at;
            if (!AtEnd() && Peek() >= '0' && Peek() <= '9') {
                return Fail("a number may not have leading zeros");
            }
        } else if (!Digits()) {
            return false;
        }
        if (!AtEnd() && Peek() == '.') {
            ++at;
            if (!Digits()) {
                return false;
            }
        }
        if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
            ++at;
            if (!AtEnd() && (Peek() == '+' || Peek() == '-')) {
                ++at;
            }
            if (!Digits()) {
                return false;
            }
        }
        return true;
    }

    // Four hexadecimal digits of a \u escape.
    bool Hex4(unsigned& unit)
    {
        unit = 0;
        for (int i = 0; i < 4; ++i, ++at) {
            if (AtEnd()) {
                return Fail("the string is not closed");
            }
            const unsigned char c = Peek();
            unsigned digit = 0;
            if (c >= '0' && c <= '9') {
                digit = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                digit = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                digit = c - 'A' + 10;
            } else {
                return Fail("\\u needs four hexadecimal digits");
            }
            // Builds the value from the left: "00e9" gives 0, 0, 14 and then 14 * 16 + 9 = 233.
            unit = unit * 16 + digit;
        }
        return true;
    }

    bool Escape()
    {
        // Kept so that an unknown escape or an unpaired surrogate is reported at its backslash. A
        // wrong hexadecimal digit is reported at the digit itself, where Hex4 leaves the cursor.
        const std::size_t start = at;
        ++at;  // backslash
        if (AtEnd()) {
            return Fail("the string is not closed");
        }
        const unsigned char c = Peek();
        ++at;
        switch (c) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': return true;
        case 'u': {
            unsigned unit = 0;
            if (!Hex4(unit)) {
                return false;
            }
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                at = start;
                return Fail("a low surrogate without its high one");
            }
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                if (text.substr(at, 2) != "\\u") {
                    at = start;
                    return Fail("a high surrogate without its low one");
                }
                at += 2;
                unsigned low = 0;
                if (!Hex4(low)) {
                    return false;
                }
                if (low < 0xDC00 || low > 0xDFFF) {
                    at = start;
                    return Fail("a high surrogate without its low one");
                }
            }
            return true;
        }
        default: at = start; return Fail("unknown escape");
        }
    }

    bool String()
    {
        ++at;  // opening quote
        for (;;) {
            if (AtEnd()) {
                return Fail("the string is not closed");
            }
            const unsigned char c = Peek();
            if (c == '"') {
                ++at;
                return true;
            }
            // Raw tabs and line breaks end up here too; inside a string JSON allows them only as
            // escapes.
            if (c < 0x20) {
                return Fail("a control character inside a string");
            }
            if (c == '\\') {
                // Escape consumes the whole escape, so an escaped quote never reaches the test for
                // the closing one.
                if (!Escape()) {
                    return false;
                }
            } else {
                ++at;  // from 0x80 up: one code-page character
            }
        }
    }

    std::string_view text;
    std::size_t at = 0;
    std::optional<JsonError> error;
};

}  // namespace

std::optional<JsonError> FindJsonError(std::string_view text)
{
    return Validator(text).Run();
}
