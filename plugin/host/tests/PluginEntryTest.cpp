// The plug-in loaded into this process as the engine loads it: its exports, the records
// it fills, the class-table entries that do little, and unloading while a report is out.
#include "ChildProcess.h"
#include "EngineObjects.h"
#include "FlatJson.h"
#include "PluginLibrary.h"
#include "ReportServer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

std::string PluginPath()
{
    return WindowsPathFromEnvironment("TALLY_PLUGIN");
}

HMODULE LoadedPlugin()
{
    // GetModuleHandleW adds no reference, so asking can't itself keep the library mapped; null
    // means that it is gone.
    return GetModuleHandleW(L"Tallyhook.dll");
}

// The names in the export directory of a loaded module.
std::vector<std::string> ExportedNames(HMODULE module, DWORD& functionCount)
{
    // A module handle is the address the image is mapped at. The headers hold offsets from that
    // address, so each step adds the base again: DOS header, NT headers, export directory, name
    // array, and then each name.
    const auto* base = reinterpret_cast<const unsigned char*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + directory.VirtualAddress);
    const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    std::vector<std::string> result;
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        result.emplace_back(reinterpret_cast<const char*>(base + names[i]));
    }
    // The address table also counts exports that have no name, which the loop above can't see.
    functionCount = exports->NumberOfFunctions;
    return result;
}

using EntryWords = std::array<unsigned char, sizeof(ClassDefinition)>;

// Gives the raw bytes, so that two tables compare whole, any byte outside the entries included.
EntryWords Bytes(const ClassDefinition& table)
{
    EntryWords bytes;
    std::memcpy(bytes.data(), &table, sizeof table);
    return bytes;
}

// Members are built in the order of their declaration: game needs thread, so thread stands before
// it. The plug-in comes first and is therefore destroyed last, after the game and the script
// thread.
class PluginEntries : public ::testing::Test {
protected:
    ClassDefinition Table()
    {
        // Zeroed first, so an entry that the plug-in left out would read as null.
        ClassDefinition table{};
        plugin.getClassDefinition("Statistics", &table);
        return table;
    }

    PluginLibrary plugin{PluginPath()};
    ScriptThread thread;
    HostGame game{thread};
};

TEST_F(PluginEntries, ExportsExactlyTheThreeEntryPoints)
{
    DWORD functions = 0;
    const std::vector<std::string> names = ExportedNames(LoadedPlugin(), functions);
    // A linker writes the name table in ascending order, so the expected names are listed
    // alphabetically.
    EXPECT_EQ(names, (std::vector<std::string>{"GetClassDefinition", "GetPluginInfo", "GetSupportedClasses"}));
    EXPECT_EQ(functions, 3u) << "nothing exported by ordinal alone";
    EXPECT_STREQ(plugin.getSupportedClasses(), "Statistics");
}

TEST_F(PluginEntries, PluginInfoWritesItsThreeTextsAndNoOtherByte)
{
    std::array<unsigned char, 512> record;
    // The fill makes every write visible. The copied lengths include the terminating zero (18
    // characters and 1 for the first text), and the bytes after each terminator must still be
    // 0x5A, so padding a field with zeros would fail too.
    record.fill(0x5A);
    std::array<unsigned char, 512> expected = record;
    std::memcpy(expected.data() + 0, "Statistics Plugins", 19);
    std::memcpy(expected.data() + 128, "1.6.1", 6);
    std::memcpy(expected.data() + 148, "0.1.0", 6);

    plugin.getPluginInfo(reinterpret_cast<PluginInfo*>(record.data()));
    EXPECT_EQ(record, expected);
    // Any number of calls, in any order.
    plugin.getSupportedClasses();
    plugin.getPluginInfo(reinterpret_cast<PluginInfo*>(record.data()));
    EXPECT_EQ(record, expected);
}

TEST_F(PluginEntries, ClassTableIsFilledForStatisticsAlone)
{
    // Near misses for the name comparison: other case, one character short, a trailing space, one
    // character more, and empty. A comparison that ignores case or looks at a prefix only would
    // fill the table for one of them.
    for (const char* name : {"statistics", "STATISTICS", "Statistic", "Statistics ", "StatisticsX", ""}) {
        ClassDefinition table;
        std::memset(&table, 0x77, sizeof table);
        const EntryWords before = Bytes(table);
        plugin.getClassDefinition(name, &table);
        EXPECT_EQ(Bytes(table), before) << "class name \"" << name << "\"";
    }

    ClassDefinition table;
    std::memset(&table, 0x77, sizeof table);
    plugin.getClassDefinition("Statistics", &table);
    std::array<void*, 8> entries;
    // Copies the whole table, so ClassDefinition must be no larger than eight pointers.
    std::memcpy(entries.data(), &table, sizeof table);
    void* untouched = nullptr;
    // The pointer value that an entry keeps if nobody writes it: each of its bytes is 0x77, like
    // the fill of the table.
    std::memset(&untouched, 0x77, sizeof untouched);
    for (std::size_t k = 0; k < entries.size(); ++k) {
        EXPECT_NE(entries[k], untouched) << "entry " << k + 1;
        EXPECT_NE(entries[k], nullptr) << "entry " << k + 1;
    }
    // Table() starts from zeros and this table from 0x77, so they are equal only if the plug-in
    // wrote every byte.
    EXPECT_EQ(Bytes(Table()), Bytes(table)) << "the same entries on every call";
}

TEST_F(PluginEntries, DestroyIgnoresNullAndEntriesSevenAndEightOnlyAnswerTrue)
{
    const ClassDefinition table = Table();
    table.Destroy(nullptr);

    void* object = table.CreateDefault(nullptr, &game);
    ASSERT_NE(object, nullptr);
    HostValue url(thread, std::string("http://server/stats"));
    ASSERT_TRUE(table.SetProperty(object, "ServerUrl", &url));

    // Passed by address to both entries: it must still be 42 afterwards, and the ServerUrl read
    // back below must be the one set above, so neither the arguments nor that property were
    // touched.
    int marker = 42;
    EXPECT_TRUE(table.entry7(object, &marker));
    EXPECT_TRUE(table.entry7(object, nullptr));
    EXPECT_TRUE(table.entry8(object, &marker, nullptr, &marker));
    EXPECT_EQ(marker, 42);
    HostValue read(thread);
    ASSERT_TRUE(table.GetProperty(object, "ServerUrl", &read));
    EXPECT_EQ(std::get<std::string>(read.Get()), "http://server/stats");
    table.Destroy(object);
}

// Without its own reference a worker would run on in unmapped code once the engine
// unloads the plug-in; with it, the library goes only when the last worker is done.
TEST(PluginUnload, LibraryStaysUntilTheLastWorkerIsDone)
{
    ReportServer server(1500ms);
    ScriptThread thread;
    HostGame game(thread);
    {
        PluginLibrary plugin(PluginPath());
        ClassDefinition table{};
        plugin.getClassDefinition("Statistics", &table);
        HostStack creation(thread, {server.Url(), std::string("3"), std::string("es"), std::string("1.0")});
        void* object = table.Create(nullptr, &game, nullptr, &creation);
        ASSERT_NE(object, nullptr);
        HostStack send(thread, {std::string("in flight")});
        ASSERT_TRUE(table.CallMethod(object, "Send", nullptr, &send));
        // The object goes while its report is out. The worker's ThreadParams holds its own
        // shared_ptr to the state, so the texts outlive the object.
        table.Destroy(object);
        plugin.Unload();
    }
    // The reference that counts here is the one StartWorker took before the send thread existed;
    // the test's own was given up by Unload.
    EXPECT_NE(LoadedPlugin(), nullptr) << "the send thread holds the library";

    ASSERT_TRUE(server.WaitForReports(1, 10s));
    const auto members = ParseFlatObject(server.Reports()[0].body);
    ASSERT_TRUE(members);
    EXPECT_EQ(Member(*members, "message"), "in flight");
    // The chapter is read from the shared state and not from the ThreadParams record, so it also
    // shows that the state was intact for the worker.
    EXPECT_EQ(Member(*members, "capitulo"), "3");

    // Polled, because the plug-in keeps no thread handle to wait on. The report's arrival is too
    // early a sign: the worker still has to finish its post before FreeLibraryAndExitThread drops
    // the reference.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (LoadedPlugin() != nullptr && std::chrono::steady_clock::now() < until) {
        Sleep(50);
    }
    EXPECT_EQ(LoadedPlugin(), nullptr) << "the last worker let go of the library";
}

}  // namespace
