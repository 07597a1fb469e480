// From a body to the typed columns: decoded by the code page that idioma_os names.
#include "ingest/CodePage.h"
#include "ingest/Report.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

// Every iconv descriptor this test program opens, counted on its way to glibc's.
std::atomic<int>& IconvOpens()
{
    // A static inside the function is built on the first call, so an open made while other globals
    // are still being set up is counted too. It is atomic because decoders are also opened on a
    // second thread.
    static std::atomic<int> opens{0};
    return opens;
}

// A definition in the program itself comes before the library's when the dynamic linker resolves
// the name. It needs C linkage and the same signature, or the decoders' calls would bypass it.
extern "C" iconv_t iconv_open(const char* to, const char* from)
{
    // Counted before the call, so an open that fails for an unknown code page counts as well.
    ++IconvOpens();
    using Open = iconv_t (*)(const char*, const char*);
    // RTLD_NEXT finds the definition after this one in search order; calling iconv_open by name
    // here would recurse without end. The lookup runs once.
    static const auto real = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "iconv_open"));
    return real(to, from);
}

namespace {

// Uses EXPECT because ASSERT can't be used in a function that returns a value: a body that doesn't
// parse fails the test, yet still goes on to MakeReport.
Report FromBody(const std::string& body)
{
    const ParsedBody parsed = ParseReportBody(body);
    EXPECT_FALSE(parsed.error) << body;
    return MakeReport(parsed.fields, body, 1234);
}

TEST(CodePage, NamedAtTheEndOfTheLocale)
{
    EXPECT_EQ(CodePageOfLocale("German_Germany.1252"), 1252);
    EXPECT_EQ(CodePageOfLocale("Chinese (Simplified)_China.936"), 936);
    EXPECT_EQ(CodePageOfLocale("Japanese_Japan.932"), 932);
    // No dot, nothing after it, trailing letters, zero and a negative number each give no code
    // page, not 0.
    for (const char* none : {"", "C", "German_Germany", "German_Germany.", "x.12a", "x.0", "x.-5", "x.utf8"}) {
        EXPECT_FALSE(CodePageOfLocale(none)) << none;
    }
}

TEST(CodePage, OneDecoderPerCodePageAndThread)
{
    // The literal is split after \xfc because a hex escape takes every hex digit that follows, and
    // the c of "cke" is one.
    const std::string bodies[] = {
        "{\"idioma_os\": \"German_Germany.1252\", \"message\": \"Br\xfc"
        "cke\"}",
        "{\"idioma_os\": \"Chinese (Simplified)_China.936\", \"message\": \"\xd6\xd0\"}",
    };
    // The two code pages alternate, so keeping just the latest decoder would open a new one for
    // each body and fail the count below.
    const auto make = [&bodies] {
        for (int i = 0; i < 20; ++i) {
            for (const std::string& body : bodies) FromBody(body);
        }
    };
    make();  // this thread's decoders are made
    const int before = IconvOpens();
    make();
    EXPECT_EQ(IconvOpens(), before);
    // Another thread makes its own, once per code page.
    std::thread(make).join();
    // The thread has been joined, so its opens are all counted: one for 1252 and one for 936,
    // however many bodies it read.
    EXPECT_EQ(IconvOpens(), before + 2);
}

TEST(CodePage, DecodesTheAnsiCodePages)
{
    // EF BF BD is U+FFFD, the replacement character: it stands for an undefined byte and for a
    // lead byte whose second byte never comes.
    const struct {
        int codePage;
        std::string bytes;
        std::string utf8;
    } cases[] = {
        {1252,
         "Br\xfc"
         "cke \x80 \xbf",
         "Br\xC3\xBC"
         "cke \xE2\x82\xAC \xC2\xBF"},
        {1252, "a\x81z", "a\xEF\xBF\xBDz"},  // a byte 1252 leaves undefined
        {1251, "\xcf\xf0\xe8", "\xD0\x9F\xD1\x80\xD0\xB8"},
        {936, "\xd6\xd0\xce\xc4", "\xE4\xB8\xAD\xE6\x96\x87"},
        {936, "\x81\x5c", "\xE4\xB9\x97"},  // a second byte that is a backslash in ASCII
        {932, "\x95\x5c", "\xE8\xA1\xA8"},
        {949, "\xc7\xd1", "\xED\x95\x9C"},
        {950, "\xa4\xa4", "\xE4\xB8\xAD"},
        {936, "ab\xd6", "ab\xEF\xBF\xBD"},  // ends inside a character
    };
    for (const auto& c : cases) {
        auto decoder = CodePageDecoder::For(c.codePage);
        // ASSERT, since the next line dereferences the decoder.
        ASSERT_TRUE(decoder) << c.codePage;
        EXPECT_EQ(decoder->Decode(c.bytes), c.utf8) << c.codePage << " " << c.bytes;
    }
    EXPECT_FALSE(CodePageDecoder::For(424242));
}

TEST(Report, TypedColumnsOfAGermanReport)
{
    const std::string body = "{ \"capitulo\": \"3\", \"dispositivo\": \"windows\", "
                             "\"hash\": \"3c8e6cd3c9ad5e6f1d0c6a5c3f6b6b47\", \"idioma\": \"es\", "
                             "\"idioma_os\": \"German_Germany.1252\", \"memoria\": \"8.589.934.592\", "
                             "\"message\": \"Br\xfc"
                             "cke\", \"procesador\": \"Intel(R) Core(TM) i5\", "
                             "\"resolucion\": \"1.920x1.080\", "
                             "\"sistema\": \"Microsoft Windows 7 Ultimate Edition (build 7.601), 64-bit\", "
                             "\"version\": \"1.0\", \"windowed\": \"false\" }";
    const Report report = FromBody(body);
    // The raw body keeps the byte FC, while the message column holds the same letter as C3 BC.
    EXPECT_EQ(report.rawBody, body);
    EXPECT_EQ(report.receivedAtMs, 1234);
    EXPECT_EQ(report.chapter, "3");
    EXPECT_EQ(report.device, "windows");
    EXPECT_EQ(report.machineHash, "3c8e6cd3c9ad5e6f1d0c6a5c3f6b6b47");
    EXPECT_EQ(report.language, "es");
    EXPECT_EQ(report.locale, "German_Germany.1252");
    EXPECT_EQ(report.codePage, 1252);
    EXPECT_FALSE(report.codePageUnknown);
    EXPECT_EQ(report.memoryBytes, 8589934592);
    EXPECT_EQ(report.message,
              "Br\xC3\xBC"
              "cke");
    EXPECT_EQ(report.processor, "Intel(R) Core(TM) i5");
    EXPECT_EQ(report.screenWidth, 1920);
    EXPECT_EQ(report.screenHeight, 1080);
    EXPECT_EQ(report.os.name, "Windows 7");
    EXPECT_EQ(report.os.build, 7601);
    EXPECT_EQ(report.os.bits, 64);
    EXPECT_EQ(report.gameVersion, "1.0");
    // Compared with false, not tested by EXPECT_FALSE: the column must hold a value, and an empty
    // one would not equal false.
    EXPECT_EQ(report.windowed, false);
}

TEST(Report, ChineseReportWithAnEscapedSecondByte)
{
    // The plug-in escapes every backslash byte, also the second byte of 乗 (81 5C).
    const Report report = FromBody("{ \"idioma_os\": \"Chinese (Simplified)_China.936\", "
                                   "\"message\": \"\xd6\xd0\xce\xc4 \x81\\\\\", \"memoria\": \"4,294,967,296\" }");
    EXPECT_EQ(report.codePage, 936);
    // Escapes must be undone before the code page is applied: 81 5C 5C becomes 81 5C, then one
    // character. The other way round, 81 5C would be taken as the character and a stray backslash
    // left over.
    EXPECT_EQ(report.message, "\xE4\xB8\xAD\xE6\x96\x87 \xE4\xB9\x97");
    // Commas group digits too; 4294967296 is 2^32, one more than 32 bits can hold.
    EXPECT_EQ(report.memoryBytes, 4294967296);
}

TEST(Report, UnknownOrMissingCodePageReadsAsWindows1252AndIsMarked)
{
    // A number without a decoder, a locale without a number, and no locale member at all.
    for (const std::string locale : {"\"idioma_os\": \"Klingon_Space.9999\", ", "\"idioma_os\": \"C\", ", ""}) {
        const Report report = FromBody("{ " + locale
                                       + "\"message\": \"Br\xfc"
                                         "cke\" }");
        EXPECT_TRUE(report.codePageUnknown) << locale;
        EXPECT_EQ(report.message,
                  "Br\xC3\xBC"
                  "cke")
            << locale;
    }
    // The column keeps the number the locale named, even though the text was read as 1252.
    EXPECT_EQ(FromBody("{ \"idioma_os\": \"Klingon_Space.9999\" }").codePage, 9999);
}

TEST(Report, MissingAndUnreadableFieldsAreEmptyColumnsNotFailures)
{
    // The first three members are present but unreadable; chapter and system are absent. Both
    // kinds end as empty columns.
    const Report report = FromBody("{ \"memoria\": \"lots\", \"resolucion\": \"big\", \"windowed\": \"maybe\", "
                                   "\"message\": \"a\\u0000b\" }");
    EXPECT_FALSE(report.memoryBytes);
    EXPECT_FALSE(report.screenWidth);
    EXPECT_FALSE(report.windowed);
    EXPECT_FALSE(report.chapter);
    EXPECT_FALSE(report.os.name);
    // A NUL can't go into a text column; the raw body keeps it.
    EXPECT_EQ(report.message,
              "a\xEF\xBF\xBD"
              "b");
}

TEST(Report, WindowedTexts)
{
    // Case and surrounding spaces don't matter.
    for (const char* on : {"1", "true", "TRUE", "yes", "on", " true "}) EXPECT_EQ(ParseWindowed(on), true) << on;
    for (const char* off : {"0", "false", "False", "no", "off"}) EXPECT_EQ(ParseWindowed(off), false) << off;
    // Unrecognised text gives an empty result, which is distinct from a definite false.
    for (const char* other : {"", "2", "windowed", "null"}) EXPECT_FALSE(ParseWindowed(other)) << other;
}

}  // namespace
