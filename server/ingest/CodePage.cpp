/*
 * Finds the code page number in a locale name and converts text in that code page to UTF-8. A
 * decoder owns one iconv descriptor; OfThisThread keeps one for each code page and thread, since a
 * descriptor carries state between calls and Decode resets it before each text.
 */
#include "CodePage.h"

#include <cerrno>
#include <charconv>
#include <map>
#include <string>

std::optional<int> CodePageOfLocale(std::string_view localeName)
{
    const auto point = localeName.rfind('.');
    if (point == std::string_view::npos) return std::nullopt;
    const std::string_view digits = localeName.substr(point + 1);
    int codePage = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), codePage);
    // The whole rest must be a positive number that fits an int: "1252x" stops before the end,
    // "utf8" has no digits, and "0" is refused by the last test.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || codePage <= 0) {
        return std::nullopt;
    }
    return codePage;
}

std::optional<CodePageDecoder> CodePageDecoder::For(int codePage)
{
    const std::string name = codePage == 65001 ? "UTF-8" : "CP" + std::to_string(codePage);
    const iconv_t descriptor = iconv_open("UTF-8", name.c_str());
    // iconv_open signals failure with -1, not null, so it is tested before a decoder owns it and
    // would close it.
    if (descriptor == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    return CodePageDecoder(descriptor);
}

CodePageDecoder* CodePageDecoder::OfThisThread(int codePage)
{
    // Only code pages that iconv knows are kept: a few dozen at most, whatever clients send.
    thread_local std::map<int, CodePageDecoder> decoders;
    if (const auto found = decoders.find(codePage); found != decoders.end()) return &found->second;
    auto made = For(codePage);
    if (!made) return nullptr;
    // A map's elements stay where they are when others are added, so pointers handed out earlier
    // remain good.
    return &decoders.emplace(codePage, std::move(*made)).first->second;
}

std::string CodePageDecoder::Decode(std::string_view bytes)
{
    const auto descriptor = static_cast<iconv_t>(descriptor_.get());
    iconv(descriptor, nullptr, nullptr, nullptr, nullptr);
    std::string out;
    char buffer[1024];
    // iconv's interface takes non-const input.
    auto* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    while (inLeft > 0) {
        char* outPointer = buffer;
        std::size_t outLeft = sizeof buffer;
        const std::size_t result = iconv(descriptor, &in, &inLeft, &outPointer, &outLeft);
        out.append(buffer, static_cast<std::size_t>(outPointer - buffer));
        if (result != static_cast<std::size_t>(-1)) continue;
        // The buffer was full and has just been emptied into out; in and inLeft already stand at
        // the rest.
        if (errno == E2BIG) continue;
        out += "\xEF\xBF\xBD";
        if (errno == EILSEQ) {
            // Skips one byte and tries again from the next, so an undefined byte between "a" and
            // "b" costs only itself.
            ++in;
            --inLeft;
        } else {
            break;  // EINVAL: the text ends inside a character
        }
        iconv(descriptor, nullptr, nullptr, nullptr, nullptr);
    }
    return out;
}
