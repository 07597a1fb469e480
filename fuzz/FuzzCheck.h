#pragma once
// Property checks for the fuzz targets. A broken property aborts, so libFuzzer stops
// and saves the input that broke it as a crash reproducer.
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

// Bytes as C escapes, so a report shows CR, LF, NUL and bytes above 127 plainly.
inline std::string Printable(const std::string& text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && c != '\\') {
            out += c;
        } else {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0f];
        }
    }
    return out;
}

[[noreturn]] inline void Fail(const char* file, int line, const char* what, const std::string& detail)
{
    std::fprintf(stderr, "\nPROPERTY VIOLATED at %s:%d: %s\n  %s\n", file, line, what, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace fuzz

// detail is only built when the check fails.
#define FUZZ_CHECK(cond, what, detail)                                                                                 \
    do {                                                                                                               \
        if (!(cond)) ::fuzz::Fail(__FILE__, __LINE__, what, (detail));                                                 \
    } while (0)
