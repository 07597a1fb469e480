#pragma once
// The one reader of a report body: exactly one flat JSON object whose values are all
// strings, read byte by byte. The server, the collector, the tests and the fuzzers all
// read bodies with it, so they cannot disagree.
//
// The plug-in writes its texts in the player's ANSI code page, not UTF-8, so bytes from
// 0x80 up are code-page bytes and come out unchanged (the second byte of a GBK character
// may be a backslash, which the plug-in's escaping doubles). A \u escape beyond ASCII
// names a Unicode character instead; Text keeps the two apart until the code page is known.
//
// Its work is bounded by the body alone: one pass over it, nothing nested descended into
// (a nested value is refused where it starts), and a key written twice found by sorting the
// keys (n log n). Plain C++, for the Windows trees and the native server and fuzzers alike.
#include <algorithm>
#include <compare>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace report_body {

namespace detail {
class Reader;
}  // namespace detail

// A text between its quotes with the escapes undone.
class Text {
public:
    Text() = default;
    Text(const Text& other) : bytes(other.bytes)
    {
        if (other.characters) characters = std::make_unique<std::vector<Run>>(*other.characters);
    }
    Text(Text&&) noexcept = default;
    Text& operator=(const Text& other) { return *this = Text(other); }
    Text& operator=(Text&&) noexcept = default;

    // The code-page bytes, escaped characters among them as UTF-8: all that an ASCII text
    // such as idioma_os needs.
    const std::string& Bytes() const { return bytes; }
    // Whether a \u escape beyond ASCII stands in it.
    bool HasCharacters() const { return characters != nullptr; }

    // Decoded to UTF-8: each run of code-page bytes through decodeBytes (which takes a
    // std::string), the escaped characters as they are.
    template <class DecodeBytes> std::string ToUtf8(DecodeBytes&& decodeBytes) const
    {
        if (!characters) return bytes.empty() ? std::string() : decodeBytes(bytes);
        std::string out;
        std::size_t from = 0;
        for (const Run& run : *characters) {
            if (run.begin > from) out += decodeBytes(bytes.substr(from, run.begin - from));
            out.append(bytes, run.begin, run.end - run.begin);
            from = run.end;
        }
        if (from < bytes.size()) out += decodeBytes(bytes.substr(from));
        return out;
    }

    // A short form for a log line: printable ASCII as it is, anything else as '?'.
    std::string Printable() const
    {
        constexpr std::size_t kMax = 64;
        const std::span<const Run> runs = Runs();
        auto run = runs.begin();
        std::string out;
        for (std::size_t i = 0; i < bytes.size() && out.size() < kMax;) {
            if (run != runs.end() && i == run->begin) {
                // One '?' for each escaped character: count the UTF-8 lead bytes.
                for (; i < run->end && out.size() < kMax; ++i) {
                    if ((static_cast<unsigned char>(bytes[i]) & 0xC0) != 0x80) out += '?';
                }
                i = run->end;
                ++run;
                continue;
            }
            const auto byte = static_cast<unsigned char>(bytes[i++]);
            out += byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '?';
        }
        return out;
    }

    // The same text: the same bytes, with escaped characters at the same places.
    std::strong_ordering operator<=>(const Text& other) const
    {
        if (const auto order = bytes <=> other.bytes; order != 0) return order;
        const std::span<const Run> mine = Runs();
        const std::span<const Run> theirs = other.Runs();
        return std::lexicographical_compare_three_way(mine.begin(), mine.end(), theirs.begin(), theirs.end());
    }
    bool operator==(const Text& other) const { return (*this <=> other) == 0; }
    // Beside a plain string, as if that were a Text of code-page bytes alone: a map keyed
    // by Text finds "idioma_os".
    std::strong_ordering operator<=>(std::string_view plain) const
    {
        if (const auto order = std::string_view(bytes) <=> plain; order != 0) return order;
        return characters ? std::strong_ordering::greater : std::strong_ordering::equal;
    }
    bool operator==(std::string_view plain) const { return !characters && bytes == plain; }

private:
    friend class detail::Reader;

    // Where escaped characters stand in bytes, [begin, end), adjacent ones as one run.
    struct Run {
        std::size_t begin;
        std::size_t end;
        auto operator<=>(const Run&) const = default;
    };

    std::span<const Run> Runs() const
    {
        return characters ? std::span<const Run>(*characters) : std::span<const Run>();
    }

    std::string bytes;
    // Rare, so kept out of line: a Text is little more than its bytes (the server keeps a
    // map of them per report).
    std::unique_ptr<std::vector<Run>> characters;
};

struct Member {
    Text key;
    Text value;
};

// Why a body is refused. The server counts and stores them by their reason codes.
enum class Fault { none, invalidJson, notAnObject, notAString, duplicateKey };

constexpr std::string_view ReasonCode(Fault fault)
{
    switch (fault) {
    case Fault::none: return "";
    case Fault::invalidJson: return "invalid_json";
    case Fault::notAnObject: return "not_an_object";
    case Fault::notAString: return "not_a_string";
    case Fault::duplicateKey: return "duplicate_key";
    }
    return "";
}

// Whether a body is taken, and if not, why.
struct Verdict {
    Fault fault = Fault::none;
    // Where the fault is: the first byte that can't be right (the body's size when the
    // body ends too early), the value that is no string, the key written a second time.
    std::size_t offset = 0;
    std::string detail;  // for people; a place in it counts bytes from 1

    bool ok() const { return fault == Fault::none; }
};

struct Reading : Verdict {
    std::vector<Member> members;  // in the order written; none when the body is refused
};

namespace detail {

class Reader {
public:
    explicit Reader(std::string_view body) : body(body)
    {
        // Unescaped, no text is longer than it was written.
        text.reserve(body.size());
        // Each member takes four quotes at least: room enough, without growing on the way.
        slots.reserve(static_cast<std::size_t>(std::count(body.begin(), body.end(), '"')) / 4);
    }

    // take(Text key, Text value) is called for each member, once the whole body is good.
    template <class Take> Verdict Read(Take&& take)
    {
        SkipSpace();
        if (AtEnd()) {
            Invalid("the body is empty");
        } else if (Peek() == '{') {
            const bool closed = Object();
            // A key written twice was read before whatever came after it went wrong.
            if (!RepeatedKey() && closed) {
                SkipSpace();
                if (!AtEnd()) Invalid("bytes after the object");
            }
        } else {
            const std::size_t start = at;
            if (const char* what = NotAString()) {
                Refuse(Fault::notAnObject, start, std::string("the body is ") + what + ", not an object");
            }
        }
        if (fault == Fault::none) {
            for (const Slot& slot : slots) {
                take(TextOf(slot.keyBegin, slot.valueBegin), TextOf(slot.valueBegin, slot.valueEnd));
            }
            return {};
        }
        Verdict verdict{fault, faultAt, std::move(why)};
        if (fault == Fault::invalidJson) {
            verdict.detail = "not JSON near byte " + std::to_string(faultAt + 1) + ": " + verdict.detail;
        }
        return verdict;
    }

private:
    // A member as read: where its key stood in the body, and where its key and value
    // stand in text.
    struct Slot {
        std::size_t keyAt;
        std::size_t keyBegin;
        std::size_t valueBegin;
        std::size_t valueEnd;
    };

    bool AtEnd() const { return at >= body.size(); }
    unsigned char Peek() const { return static_cast<unsigned char>(body[at]); }
    static bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

    bool Take(char c)
    {
        if (AtEnd() || body[at] != c) return false;
        ++at;
        return true;
    }

    void SkipSpace()
    {
        while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) ++at;
    }

    // The first fault is the one reported.
    bool Refuse(Fault kind, std::size_t where, std::string reason)
    {
        if (fault == Fault::none) {
            fault = kind;
            faultAt = where;
            why = std::move(reason);
        }
        return false;
    }
    bool Invalid(const char* reason) { return Refuse(Fault::invalidJson, at, reason); }

    // Members up to the closing brace, into slots; false at the first fault.
    bool Object()
    {
        ++at;  // {
        SkipSpace();
        if (Take('}')) return true;
        for (;;) {
            if (AtEnd() || Peek() != '"') return Invalid("a member name (a string) is expected");
            Slot slot{at, text.size(), 0, 0};
            if (!String()) return false;
            slot.valueBegin = slot.valueEnd = text.size();
            slots.push_back(slot);
            SkipSpace();
            if (!Take(':')) return Invalid("':' is expected after a member name");
            SkipSpace();
            if (AtEnd() || Peek() != '"') {
                const std::size_t start = at;
                if (const char* what = NotAString()) {
                    Refuse(Fault::notAString, start,
                           "member \"" + TextOf(slot.keyBegin, slot.valueBegin).Printable() + "\" is " + what
                               + ", not a string");
                }
                return false;
            }
            if (!String()) return false;
            slots.back().valueEnd = text.size();
            SkipSpace();
            if (Take('}')) return true;
            if (!Take(',')) return Invalid("',' or '}' is expected");
            SkipSpace();
        }
    }

    std::vector<Text::Run>::const_iterator FirstRunFrom(std::size_t begin) const
    {
        return std::lower_bound(runs.begin(), runs.end(), begin,
                                [](const Text::Run& run, std::size_t from) { return run.begin < from; });
    }

    // The text between begin and end, with the escaped characters in it.
    Text TextOf(std::size_t begin, std::size_t end) const
    {
        Text out;
        out.bytes.assign(text, begin, end - begin);
        for (auto run = FirstRunFrom(begin); run != runs.end() && run->begin < end; ++run) {
            if (!out.characters) out.characters = std::make_unique<std::vector<Text::Run>>();
            out.characters->push_back({run->begin - begin, run->end - begin});
        }
        return out;
    }

    // Two keys with the same bytes are the same key when their escaped characters stand at
    // the same places.
    std::strong_ordering CompareRuns(const Slot& a, const Slot& b) const
    {
        auto runA = FirstRunFrom(a.keyBegin);
        auto runB = FirstRunFrom(b.keyBegin);
        for (;; ++runA, ++runB) {
            const bool inA = runA != runs.end() && runA->begin < a.valueBegin;
            const bool inB = runB != runs.end() && runB->begin < b.valueBegin;
            if (!inA || !inB) return inA <=> inB;
            const auto places = std::pair(runA->begin - a.keyBegin, runA->end - a.keyBegin)
                <=> std::pair(runB->begin - b.keyBegin, runB->end - b.keyBegin);
            if (places != 0) return places;
        }
    }

    std::string_view KeyOf(const Slot& slot) const
    {
        return std::string_view(text.data() + slot.keyBegin, slot.valueBegin - slot.keyBegin);
    }

    std::strong_ordering CompareKeys(const Slot& a, const Slot& b) const
    {
        if (const auto order = KeyOf(a) <=> KeyOf(b); order != 0 || runs.empty()) return order;
        return CompareRuns(a, b);
    }

    // Finds the first key that an earlier member has, in reading order: sorted, the same
    // keys stand together.
    bool RepeatedKey()
    {
        if (slots.size() < 2) return false;
        std::vector<std::size_t> order(slots.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            const auto keys = CompareKeys(slots[a], slots[b]);
            return keys != 0 ? keys < 0 : a < b;
        });
        std::optional<std::size_t> repeated;
        for (std::size_t i = 1; i < order.size(); ++i) {
            if (CompareKeys(slots[order[i]], slots[order[i - 1]]) == 0 && (!repeated || order[i] < *repeated)) {
                repeated = order[i];
            }
        }
        if (!repeated) return false;
        // It overrides the fault found later in the body.
        const Slot& slot = slots[*repeated];
        fault = Fault::none;
        Refuse(Fault::duplicateKey, slot.keyAt,
               "the key \"" + TextOf(slot.keyBegin, slot.valueBegin).Printable() + "\" appears twice");
        return true;
    }

    // A value that is no string: what it is ("a number"), or nullptr when it is no JSON
    // value either (the fault is then set).
    const char* NotAString()
    {
        if (AtEnd()) {
            Invalid("the body ends where a value should be");
            return nullptr;
        }
        switch (Peek()) {
        case '{': return "an object";
        case '[': return "an array";
        case '"': return String() ? "a string" : nullptr;
        case 't': return Literal("true") ? "a boolean" : nullptr;
        case 'f': return Literal("false") ? "a boolean" : nullptr;
        case 'n': return Literal("null") ? "null" : nullptr;
        default: break;
        }
        if (Peek() == '-' || IsDigit(Peek())) return Number() ? "a number" : nullptr;
        Invalid("no JSON value starts here");
        return nullptr;
    }

    bool Literal(std::string_view word)
    {
        for (const char c : word) {
            if (!Take(c)) return Invalid("not true, false or null");
        }
        return true;
    }

    bool Digits()
    {
        if (AtEnd() || !IsDigit(Peek())) return Invalid("a digit is expected");
        while (!AtEnd() && IsDigit(Peek())) ++at;
        return true;
    }

    // A number as JSON writes one. Its size does not matter: it is refused either way.
    bool Number()
    {
        Take('-');
        if (!Take('0') && !Digits()) return false;
        if (Take('.') && !Digits()) return false;
        if (Take('e') || Take('E')) {
            if (!Take('+')) Take('-');
            if (!Digits()) return false;
        }
        return true;
    }

    // The string that starts at the opening quote, unescaped onto text.
    bool String()
    {
        ++at;  // "
        textBegin = text.size();
        for (;;) {
            const std::size_t start = at;
            while (!AtEnd() && Peek() != '"' && Peek() != '\\' && Peek() >= 0x20) ++at;
            text.append(body, start, at - start);
            if (AtEnd()) return Invalid("the string is not closed");
            if (Peek() == '"') {
                ++at;
                return true;
            }
            if (Peek() < 0x20) return Invalid("a control byte inside a string");
            if (!Escape()) return false;
        }
    }

    bool Escape()
    {
        const std::size_t start = at++;  // the backslash
        if (AtEnd()) return Invalid("the string is not closed");
        switch (body[at++]) {
        case '"': text += '"'; return true;
        case '\\': text += '\\'; return true;
        case '/': text += '/'; return true;
        case 'b': text += '\b'; return true;
        case 'f': text += '\f'; return true;
        case 'n': text += '\n'; return true;
        case 'r': text += '\r'; return true;
        case 't': text += '\t'; return true;
        case 'u': break;
        default: --at; return Invalid("an unknown escape");
        }
        char32_t unit = 0;
        if (!Hex4(unit)) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            at = start;
            return Invalid("a low surrogate without a high one before it");
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const std::size_t second = at;
            if (!Take('\\') || !Take('u')) {
                at = second;
                return Invalid("a high surrogate without its low one");
            }
            char32_t low = 0;
            if (!Hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) {
                at = second;
                return Invalid("a high surrogate without its low one");
            }
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        if (unit < 0x80) {
            text += static_cast<char>(unit);
        } else {
            Character(unit);
        }
        return true;
    }

    bool Hex4(char32_t& unit)
    {
        for (int i = 0; i < 4; ++i, ++at) {
            const unsigned char c = AtEnd() ? 0 : Peek();
            unsigned digit = 0;
            if (IsDigit(c)) {
                digit = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                digit = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                digit = c - 'A' + 10;
            } else {
                return Invalid("\\u needs four hexadecimal digits");
            }
            unit = unit * 16 + digit;
        }
        return true;
    }

    // A character beyond ASCII from an escape: UTF-8 on text, and its place in runs.
    void Character(char32_t character)
    {
        const std::size_t begin = text.size();
        if (character < 0x800) {
            text += static_cast<char>(0xC0 | character >> 6);
        } else {
            if (character < 0x10000) {
                text += static_cast<char>(0xE0 | character >> 12);
            } else {
                text += static_cast<char>(0xF0 | character >> 18);
                text += static_cast<char>(0x80 | (character >> 12 & 0x3F));
            }
            text += static_cast<char>(0x80 | (character >> 6 & 0x3F));
        }
        text += static_cast<char>(0x80 | (character & 0x3F));
        // One run for adjacent characters, but never across two strings.
        if (!runs.empty() && runs.back().end == begin && begin > textBegin) {
            runs.back().end = text.size();
        } else {
            runs.push_back({begin, text.size()});
        }
    }

    std::string_view body;
    std::size_t at = 0;
    std::string text;  // every string read, unescaped, one after the other
    std::size_t textBegin = 0;  // of the string being read
    std::vector<Text::Run> runs;  // of escaped characters in text
    std::vector<Slot> slots;
    Fault fault = Fault::none;
    std::size_t faultAt = 0;
    std::string why;
};

}  // namespace detail

// Reads a body, handing each member to take(Text key, Text value) in the order written
// once the whole body is known to be good; nothing when it is refused.
template <class Take> Verdict ReadMembers(std::string_view body, Take&& take)
{
    return detail::Reader(body).Read(take);
}

inline Reading Read(std::string_view body)
{
    Reading reading;
    static_cast<Verdict&>(reading) = ReadMembers(body, [&](Text key, Text value) {
        reading.members.push_back({std::move(key), std::move(value)});
    });
    return reading;
}

}  // namespace report_body
