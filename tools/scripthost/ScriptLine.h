#pragma once
// The script language of the stand-in engine: one command a line, "#" starts a comment,
// texts in double quotes with \" and \\ escapes, null, decimal integers.
#include "EngineObjects.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A fault of the script itself; reported with its line number.
class ScriptError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Token {
    std::string text;  // without quotes and escapes
    bool quoted = false;
};

// The tokens of one line, comment removed; empty for a blank line.
std::vector<Token> SplitLine(std::string_view line);

// A value argument: a quoted text, null or a 32-bit decimal integer.
Value ToValue(const Token& token);

// A bare decimal 32-bit integer.
std::int32_t ToInteger(const Token& token);

// A bare word: command, object, property or method name.
const std::string& ToWord(const Token& token);

// Writes text as a quoted text argument.
std::string Quote(std::string_view text);
