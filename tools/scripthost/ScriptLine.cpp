/*
 * Cuts a script line into tokens and turns tokens into typed arguments. SplitLine removes quotes
 * and escapes but records in each token whether it was quoted, and the conversions depend on that
 * flag to tell a text from a bare word, null or number. Malformed input ends in a ScriptError.
 * Quote goes the other way and writes text that SplitLine reads back unchanged.
 */
#include "ScriptLine.h"

#include <charconv>

namespace {

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool ParseInteger(const std::string& text, std::int32_t& number)
{
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, number);
    // The number must fill the whole text and fit 32 bits: "-5" passes, but "12x", "+5" and
    // "2147483648" fail.
    return !text.empty() && error == std::errc() && stop == end;
}

}  // namespace

std::vector<Token> SplitLine(std::string_view line)
{
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        if (IsSpace(line[i])) {
            ++i;
            continue;
        }
        if (line[i] == '#') {
            break;
        }
        Token token;
        if (line[i] == '"') {
            token.quoted = true;
            ++i;
            bool closed = false;
            while (i < line.size()) {
                const char c = line[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\') {
                    // The end of the line is tested first, since line[i] may not be read there.
                    if (i == line.size() || (line[i] != '"' && line[i] != '\\')) {
                        throw ScriptError("bad escape in text (only \\\" and \\\\ exist)");
                    }
                    // Taking the escaped character here keeps an escaped quote from closing the
                    // text.
                    token.text += line[i++];
                } else {
                    token.text += c;
                }
            }
            if (!closed) {
                throw ScriptError("text without its closing quote");
            }
            // A closing quote must be followed by a space, a comment or the end, so "a"b is an
            // error and not two tokens.
            if (i < line.size() && !IsSpace(line[i]) && line[i] != '#') {
                throw ScriptError("text runs into other characters");
            }
        } else {
            // This takes at least one character, because spaces, # and quotes were handled above,
            // so the outer loop moves on. A # ends a word without a space before it: abc#x gives
            // abc.
            while (i < line.size() && !IsSpace(line[i]) && line[i] != '#' && line[i] != '"') {
                token.text += line[i++];
            }
            if (i < line.size() && line[i] == '"') {
                throw ScriptError("quote inside a word");
            }
        }
        // A quoted empty text is pushed as well, so "" counts as an argument.
        tokens.push_back(std::move(token));
    }
    return tokens;
}

Value ToValue(const Token& token)
{
    // Tested first, so that "null" and "5" in quotes stay texts.
    if (token.quoted) {
        return token.text;
    }
    if (token.text == "null") {
        return std::monostate{};
    }
    std::int32_t number = 0;
    if (ParseInteger(token.text, number)) {
        return number;
    }
    throw ScriptError("bad argument '" + token.text + "': a quoted text, null or an integer");
}

std::int32_t ToInteger(const Token& token)
{
    std::int32_t number = 0;
    if (token.quoted || !ParseInteger(token.text, number)) {
        throw ScriptError("bad argument '" + token.text + "': an integer");
    }
    return number;
}

const std::string& ToWord(const Token& token)
{
    if (token.quoted) {
        throw ScriptError("bad argument \"" + token.text + "\": a name without quotes");
    }
    // The reference points into the token, which must outlive its use.
    return token.text;
}

std::string Quote(std::string_view text)
{
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
}
