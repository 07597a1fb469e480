// The resources of the built Startgate.exe, read from the file as Windows reads them.
#include "resource.h"

#include "Handles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace {

// Works out as 0x0409 (primary language 0x09, sublanguage 1 shifted left by ten bits), the same
// number the version test looks for as text and as bytes.
const WORD kUsEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

// One module handle serves the whole suite. The views that Resource returns point into that
// mapping, so they hold only until TearDownTestSuite releases it.
class StartgateResources : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const char* exe = std::getenv("STARTGATE_EXE");
        ASSERT_NE(exe, nullptr) << "STARTGATE_EXE names the built Startgate.exe";
        // Mapped as data, so none of the program's code runs and its imports are not resolved.
        s_module.reset(LoadLibraryExA(exe, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
        ASSERT_TRUE(s_module) << exe;
    }
    static void TearDownTestSuite() { s_module.reset(); }

    // The bytes of a resource in U.S. English; empty when there is none.
    static std::string_view Resource(const wchar_t* type, WORD id)
    {
        HRSRC found = FindResourceExW(s_module.get(), type, MAKEINTRESOURCEW(id), kUsEnglish);
        if (!found)
            return {};
        // The locked pointer lies inside the mapped module, so there is nothing to free. The
        // length must come from SizeofResource, as the data may contain zero bytes.
        const void* data = LockResource(LoadResource(s_module.get(), found));
        return {static_cast<const char*>(data), SizeofResource(s_module.get(), found)};
    }

    static inline UniqueModule s_module;
};

// Reads a dialog template field by field.
class TemplateReader {
public:
    explicit TemplateReader(std::string_view data) : m_data(data) {}
    // Copies with memcpy because a field may lie at an unaligned position. A read past the end
    // yields zero and still moves on: with 3 bytes and m_pos 2, a WORD gives 0 and m_pos becomes
    // 4. A missing or short template therefore fails expectations instead of reading outside the
    // data.
    template <class T> T Get()
    {
        T value{};
        if (m_pos + sizeof(T) <= m_data.size())
            std::memcpy(&value, m_data.data() + m_pos, sizeof(T));
        m_pos += sizeof(T);
        return value;
    }
    // A string or, after 0xFFFF, an ordinal written as "#n".
    std::wstring NameOrOrdinal()
    {
        if (Get<WORD>() == 0xFFFF)
            return L"#" + std::to_wstring(Get<WORD>());
        // The word just read was the first character or the terminator of a string, so step back
        // and let String read it again. An empty name thus takes one zero word in all.
        m_pos -= sizeof(WORD);
        return String();
    }
    // Consumes the terminating zero too. It also stops at the end of the data, where Get yields
    // zero.
    std::wstring String()
    {
        std::wstring text;
        while (const wchar_t c = Get<wchar_t>())
            text += c;
        return text;
    }
    // Rounds up to a multiple of four counted from the start of the template: 26 becomes 28, and
    // 28 stays.
    void AlignDword() { m_pos = (m_pos + 3) & ~size_t{3}; }

private:
    std::string_view m_data;
    size_t m_pos = 0;
};

// The template has no offsets to jump by, so the reads must follow its field order and widths
// exactly. Even a value nobody checks must be read, or every later field shifts.
TEST_F(StartgateResources, DialogTemplateIsTheBorderlessDialogWithFourOwnerDrawButtons)
{
    TemplateReader dialog(Resource(RT_DIALOG, IDD_STARTGATE_DIALOG));
    EXPECT_EQ(dialog.Get<WORD>(), 1);  // extended template
    EXPECT_EQ(dialog.Get<WORD>(), 0xFFFF);  // its signature
    dialog.Get<DWORD>();  // help context
    EXPECT_EQ(dialog.Get<DWORD>(), 0x00040000u);
    EXPECT_EQ(dialog.Get<DWORD>(), 0x90000848u);
    const WORD items = dialog.Get<WORD>();
    EXPECT_EQ(items, 4);
    // Declarators in one declaration are initialised from left to right, which fixes the order of
    // the four reads. As arguments of one call they could run in any order.
    const short x = dialog.Get<short>(), y = dialog.Get<short>(), cx = dialog.Get<short>(), cy = dialog.Get<short>();
    EXPECT_EQ((std::pair{x, y}), (std::pair<short, short>{0, 0}));
    EXPECT_EQ((std::pair{cx, cy}), (std::pair<short, short>{426, 184}));
    EXPECT_EQ(dialog.NameOrOrdinal(), L"");  // no menu
    EXPECT_EQ(dialog.NameOrOrdinal(), L"");  // standard dialog class
    EXPECT_EQ(dialog.String(), L"");  // no caption
    EXPECT_EQ(dialog.Get<WORD>(), 8);
    EXPECT_EQ(dialog.Get<WORD>(), 700);
    EXPECT_EQ(dialog.Get<BYTE>(), 0);  // not italic
    EXPECT_EQ(dialog.Get<BYTE>(), 0);  // character set
    EXPECT_EQ(dialog.String(), L"MS Shell Dlg");

    struct Item {
        DWORD id;
        short x, y;
    };
    // Compared by position, so this is the order of the controls in the template, not the order of
    // their identifiers.
    const Item expected[] = {{1001, 156, 46}, {1003, 46, 46}, {1004, 275, 62}, {IDCANCEL, 386, 0}};
    for (const Item& item : expected) {
        SCOPED_TRACE(item.id);
        // Each item starts on a DWORD boundary, but the text before it can end on any even byte.
        dialog.AlignDword();
        dialog.Get<DWORD>();  // help context
        EXPECT_EQ(dialog.Get<DWORD>(), 0u);
        EXPECT_EQ(dialog.Get<DWORD>(), 0x5001000Bu);
        EXPECT_EQ(dialog.Get<short>(), item.x);
        EXPECT_EQ(dialog.Get<short>(), item.y);
        EXPECT_EQ(dialog.Get<short>(), 38);
        EXPECT_EQ(dialog.Get<short>(), 42);
        EXPECT_EQ(dialog.Get<DWORD>(), item.id);
        const std::wstring cls = dialog.NameOrOrdinal();
        // The button class may be stored as ordinal 0x80, which NameOrOrdinal writes as "#128", or
        // by name. Window class names ignore case, hence _wcsicmp.
        EXPECT_TRUE(cls == L"#128" || _wcsicmp(cls.c_str(), L"Button") == 0) << "class";
        EXPECT_EQ(dialog.NameOrOrdinal(), L"Button1");
        EXPECT_EQ(dialog.Get<WORD>(), 0);  // no creation data
    }
}

// Collects a (size, bits) pair for each directory entry and compares sets, so the order of the
// images does not matter. Five sizes in two depths make ten pairs.
TEST_F(StartgateResources, IconHasEachSizeIn8And32BitColour)
{
#pragma pack(push, 2)
    // Without the packing the compiler would round the size up to 16 for the DWORD's alignment,
    // and every entry after the first would be read from the wrong place.
    struct GroupEntry {
        BYTE width, height, colors, reserved;
        WORD planes, bitCount;
        DWORD bytes;
        WORD id;
    };
#pragma pack(pop)
    static_assert(sizeof(GroupEntry) == 14);
    const std::string_view group = Resource(RT_GROUP_ICON, IDI_STARTGATE);
    ASSERT_GE(group.size(), 6u);
    WORD count = 0;
    std::memcpy(&count, group.data() + 4, sizeof count);
    // The exact size keeps every copy in the loop within the data: ten images need 6 + 10 * 14 =
    // 146 bytes.
    ASSERT_EQ(group.size(), 6u + count * sizeof(GroupEntry));
    std::set<std::pair<int, int>> images;
    for (WORD i = 0; i < count; ++i) {
        GroupEntry entry{};
        std::memcpy(&entry, group.data() + 6 + i * sizeof entry, sizeof entry);
        // A byte cannot hold 256, so the directory stores that size as 0.
        const int size = entry.width ? entry.width : 256;
        EXPECT_EQ(entry.height ? entry.height : 256, size);
        // The directory holds only identifiers; each image is an RT_ICON resource of its own and
        // could be absent.
        EXPECT_FALSE(Resource(RT_ICON, entry.id).empty()) << "image " << entry.id;
        images.emplace(size, entry.bitCount);
    }
    std::set<std::pair<int, int>> expected;
    for (int size : {256, 48, 32, 24, 16})
        for (int bits : {8, 32})
            expected.emplace(size, bits);
    EXPECT_EQ(images, expected);
}

TEST_F(StartgateResources, VersionIsTheProjectsInUsEnglishUnicode)
{
    // TALLY_VERSION_* come from the VERSION file, as the resource's numbers do.
    const std::string_view version = Resource(RT_VERSION, VS_VERSION_INFO);
    // The signature that opens VS_FIXEDFILEINFO, lowest byte first. Searching for it avoids
    // parsing the header and key in front of it.
    const size_t fixedAt = version.find(std::string_view("\xBD\x04\xEF\xFE", 4));
    ASSERT_NE(fixedAt, std::string_view::npos);
    VS_FIXEDFILEINFO fixed{};
    ASSERT_LE(fixedAt + sizeof fixed, version.size());
    std::memcpy(&fixed, version.data() + fixedAt, sizeof fixed);
    // MAKELONG takes the low word first. Version 1.2.3 gives 0x00010002 here and 0x00030000 for
    // the low half.
    const DWORD high = MAKELONG(TALLY_VERSION_MINOR, TALLY_VERSION_MAJOR);
    const DWORD low = MAKELONG(0, TALLY_VERSION_PATCH);
    EXPECT_EQ(fixed.dwFileVersionMS, high);
    EXPECT_EQ(fixed.dwFileVersionLS, low);
    EXPECT_EQ(fixed.dwProductVersionMS, high);
    EXPECT_EQ(fixed.dwProductVersionLS, low);
    // The resource's strings are UTF-16, so the search goes by two-byte characters. The string
    // table's name joins language 0409 and code page 04B0, which is 1200.
    const std::wstring_view text(reinterpret_cast<const wchar_t*>(version.data()), version.size() / 2);
    EXPECT_NE(text.find(L"040904B0"), std::wstring_view::npos);
    // The translation: language 0x0409, code page 1200 (Unicode).
    const size_t translation = version.find(std::string_view("T\0r\0a\0n\0s\0l\0a\0t\0i\0o\0n\0\0\0", 24));
    ASSERT_NE(translation, std::string_view::npos);
    // The key takes 24 bytes, eleven letters and a terminator of two bytes each, and its value
    // starts at the next DWORD boundary. A key at 102 ends at 126, so the value is at 128.
    const size_t value = (translation + 24 + 3) & ~size_t{3};
    EXPECT_EQ(version.substr(value, 4), std::string_view("\x09\x04\xB0\x04", 4));
}

TEST_F(StartgateResources, ManifestAsksForCommonControls6AsInvokerAndDpiAwareness)
{
    // Identifier 1 is where Windows looks for a program's own manifest. The searches match raw
    // text, so attribute order and spacing count as well.
    const std::string manifest(Resource(RT_MANIFEST, 1));
    EXPECT_NE(manifest.find(R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")"), std::string::npos);
    EXPECT_NE(manifest.find(R"(level="asInvoker" uiAccess="false")"), std::string::npos);
    EXPECT_NE(
        manifest.find(R"(<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true</dpiAware>)"),
        std::string::npos);
}

TEST_F(StartgateResources, BitmapStripsHaveTheirSizesIn24BitsOnTheDialogBackground)
{
    struct Strip {
        WORD id;
        LONG width, height;
    };
    // Each width is three times the height, as in 543 = 3 * 181: room for three square frames side
    // by side.
    const Strip strips[] = {{IDB_ENGLISH, 543, 181}, {IDB_CHINESE, 432, 144}, {IDB_FRENCH, 432, 144},
                            {IDB_ITALIAN, 432, 144}, {IDB_GERMAN, 432, 144},  {IDB_PORTUGUESE, 543, 181},
                            {IDB_SPANISH, 543, 181}, {IDB_CLOSE, 144, 48}};
    for (const Strip& strip : strips) {
        SCOPED_TRACE(strip.id);
        const std::string_view data = Resource(RT_BITMAP, strip.id);
        BITMAPINFOHEADER header{};
        ASSERT_GE(data.size(), sizeof header);
        std::memcpy(&header, data.data(), sizeof header);
        EXPECT_EQ(header.biWidth, strip.width);
        // A negative height marks rows stored from the top down; either order is accepted.
        EXPECT_EQ(std::abs(header.biHeight), strip.height);
        EXPECT_EQ(header.biBitCount, 24);
        EXPECT_EQ(header.biCompression, static_cast<DWORD>(BI_RGB));
        // The first stored pixel, a corner of the normal frame, is the background.
        ASSERT_GE(data.size(), header.biSize + 3);
        // Uncompressed 24-bit data without a colour table has its pixels straight after the
        // header. The three bytes are equal, so their blue, green, red order does not show.
        EXPECT_EQ(data.substr(header.biSize, 3), std::string_view("\x22\x22\x22", 3));
    }
}

}  // namespace
