#pragma once
// Windows ANSI code pages: which one a report was written in, and decoding it to UTF-8
// with glibc's iconv.
#include <iconv.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The code page at the end of a Windows runtime locale name: 1252 for
// "German_Germany.1252", 936 for "Chinese (Simplified)_China.936"; nothing without one.
std::optional<int> CodePageOfLocale(std::string_view localeName);

class CodePageDecoder {
public:
    // A decoder for the code page, or nothing when iconv doesn't know it.
    static std::optional<CodePageDecoder> For(int codePage);
    // This thread's decoder for the code page, made on first use and kept for the
    // thread's life (opening one costs more than decoding a report); null when iconv
    // doesn't know it.
    static CodePageDecoder* OfThisThread(int codePage);

    // UTF-8 of bytes in the code page (one thread at a time: iconv keeps state). A byte
    // or sequence that the code page doesn't define becomes U+FFFD, so every result is
    // valid UTF-8.
    std::string Decode(std::string_view bytes);

private:
    struct Close {
        void operator()(void* descriptor) const { iconv_close(static_cast<iconv_t>(descriptor)); }
    };
    explicit CodePageDecoder(iconv_t descriptor) : descriptor_(descriptor) {}
    std::unique_ptr<void, Close> descriptor_;
};
