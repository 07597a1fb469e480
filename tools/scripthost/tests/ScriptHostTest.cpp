// scripthost's own behaviour: its command language, its help and notes, its faults, why a
// plug-in does not load, and the engine objects it lends a plug-in (the real Tallyhook.dll
// serves as that plug-in).
#include "EngineObjects.h"
#include "ScriptHost.h"
#include "ScriptLine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

// scripthost run with these arguments alone, standard input closed.
ScriptResult RunHost(std::initializer_list<std::string> arguments)
{
    // Each argument goes through CommandLine by itself and is joined with a blank, so a path that
    // contains blanks still reaches the child as one argument.
    std::wstring line = CommandLine({WindowsPathFromEnvironment("TALLY_SCRIPTHOST")});
    for (const std::string& argument : arguments) {
        line += L" " + CommandLine({argument});
    }
    ChildProcess child(line);
    // Without a script argument the host reads standard input. Closing it gives such a run an
    // immediate end of script instead of a wait for input.
    child.CloseInput();
    ScriptResult result;
    result.exitCode = child.Wait(std::chrono::seconds(60));
    result.out = child.Out();
    result.err = child.Err();
    return result;
}

// GetTempPathA returns the directory with its trailing backslash, so the name is appended
// directly. Names are fixed, not unique: each test needs its own, and two runs at the same time
// would share the files.
std::string TempPath(const std::string& name)
{
    char directory[MAX_PATH];
    GetTempPathA(MAX_PATH, directory);
    return std::string(directory) + name;
}

TEST(ScriptHostLanguage, CommandsCommentsAndQuoting)
{
    // The script mixes both line ends and puts a "#" inside quotes, where it must stay part of the
    // value. The four arguments cover text, null, and a positive and a negative integer.
    const ScriptResult result = RunScript("# a comment line\n"
                                          "\n"
                                          "info   # a comment after a command\r\n"
                                          "new s \"http://h/p#no comment\" 1 null -7\n"
                                          "get s ServerUrl\n"
                                          "set s ServerUrl \"a \\\"quoted\\\" \\\\ text\"\n"
                                          "get s ServerUrl\n"
                                          "windowed 1\n"
                                          "windowed null\n"
                                          "sleep 0\n"
                                          "delete s\n"
                                          "new d\n");
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(result.err, "");
    // Twelve lines for ten commands: info prints four, sleep none, the others one each. Text is
    // printed with its quotes and backslashes escaped again, so a value read back looks as it did
    // in the script.
    EXPECT_EQ(result.out,
              "description: Statistics Plugins\n"
              "version1: 1.6.1\n"
              "version2: 0.1.0\n"
              "classes: Statistics\n"
              "s = object\n"
              "true \"http://h/p#no comment\"\n"
              "true\n"
              "true \"a \\\"quoted\\\" \\\\ text\"\n"
              "ok\n"
              "ok\n"
              "deleted\n"
              "d = object\n");
}

TEST(ScriptHostLanguage, ScriptFaultsEndTheRunWithTheirLineNumber)
{
    const struct {
        const char* script;
        int line;
    } cases[] = {
        {"frobnicate\n", 1},
        {"info\nget x ServerUrl\n", 2},
        {"new s\nnew s\n", 2},
        {"new s \"a\" \"b\"\n", 1},
        {"new s \"a\" \"b\" \"c\" word\n", 1},
        {"new 1x\n", 1},
        {"new s\ncall s Send \"open\n", 2},
        {"new s\ncall s Send \"bad \\n escape\"\n", 2},
        {"new s\ncall s Send \"a\"b\n", 2},
        {"new s\nset s ServerUrl\n", 2},
        {"call\n", 1},
        {"sleep -1\n", 1},
        {"sleep soon\n", 1},
        {"new s\nunload\ninfo\n", 3},
        {"new s\nunload\ndelete s\n", 3},
        {"\"info\"\n", 1},
    };
    for (const auto& c : cases) {
        const ScriptResult result = RunScript(c.script);
        EXPECT_EQ(result.exitCode, 2u) << c.script;
        EXPECT_NE(result.err.find("scripthost: line " + std::to_string(c.line) + ": "), std::string::npos)
            << c.script << "\n"
            << result.err;
    }
}

TEST(ScriptHostLanguage, ScriptFromAFile)
{
    const std::string path = TempPath("scripthost-test.script");
    // The stream is a temporary that is destroyed at the end of this statement, so the file is
    // written and closed before the host opens it.
    std::ofstream(path, std::ios::binary) << "new s\nget s ServerUrl\n";
    ScriptHost host({path});
    const ScriptResult result = host.Finish();
    // Only after Finish, since the host reads the file while it runs. The deletion also sets up
    // the second half of the test, which needs this path to be missing.
    DeleteFileA(path.c_str());
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(result.out, "s = object\ntrue \"\"\n");

    // A script that is not there (read before the plug-in is loaded): said with the
    // system's reason.
    const ScriptResult missing = RunHost({"Tallyhook.dll", path});
    EXPECT_EQ(missing.exitCode, 1u);
    EXPECT_EQ(missing.err, "scripthost: cannot read " + path + ": No such file or directory\n");
}

TEST(ScriptHostLanguage, UnknownMembersAreNamedBesideTheOnesThatExist)
{
    const ScriptResult result = RunScript("new s\n"
                                          "call s send \"wrong case\"\n"
                                          "get s serverurl\n"
                                          "set s SERVERURL \"elsewhere\"\n"
                                          "call s serverUrl\n"
                                          "get s Send\n"
                                          "call s Frob 1\n"
                                          "get s Chapter\n"
                                          "get s ServerUrl\n");
    EXPECT_EQ(result.exitCode, 0u) << "a note, not a fault";
    // The stack counts show that a refused call leaves its arguments where they were: 1 for "send"
    // and "Frob" with one argument, 0 for "serverUrl" with none. The last get still reads an empty
    // text, so the misspelt set wrote nothing.
    EXPECT_EQ(result.out,
              "s = object\nfalse stack=1\nfalse\nfalse\nfalse stack=0\nfalse\nfalse stack=1\nfalse\ntrue \"\"\n");
    EXPECT_EQ(result.err,
              "scripthost: line 2: Statistics has no method 'send'; its method 'Send' differs only in case (names are "
              "case-sensitive)\n"
              "scripthost: line 3: Statistics has no property 'serverurl'; its property 'ServerUrl' differs only in "
              "case (names are case-sensitive)\n"
              "scripthost: line 4: Statistics has no property 'SERVERURL'; its property 'ServerUrl' differs only in "
              "case (names are case-sensitive)\n"
              "scripthost: line 5: Statistics has no method 'serverUrl'; 'ServerUrl' is its property (get, set)\n"
              "scripthost: line 6: Statistics has no property 'Send'; 'Send' is its method (call)\n"
              "scripthost: line 7: Statistics has no method 'Frob'; its methods: Send, SetRepeat, ClearRepeat\n"
              "scripthost: line 8: Statistics has no property 'Chapter'; its property: ServerUrl\n");
}

TEST(ScriptHostLanguage, HelpIsTheReferenceInTheDocs)
{
    const ScriptResult result = RunHost({"--help"});
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(result.err, "");
    std::ifstream file(WindowsPathFromEnvironment("TALLY_SCRIPTHOST_DOC"), std::ios::binary);
    std::stringstream doc;
    doc << file.rdbuf();
    // The fences are part of the search, so the docs must hold the whole help text as one block
    // with nothing added. The file is read as binary, so "\r\n" line ends in it would fail here
    // too.
    EXPECT_NE(doc.str().find("```\n" + result.out + "```\n"), std::string::npos)
        << "docs/scripthost.md shows another text than --help:\n"
        << result.out;
}

TEST(ScriptHostLoading, APluginThatDoesNotLoadIsExplained)
{
    // A PE header of the other word width, as a DLL of the other build begins.
#if defined(_WIN64)
    const std::uint16_t otherMachine = IMAGE_FILE_MACHINE_I386;
    const std::string otherWidth = "it is a 32-bit (i686) DLL, and this scripthost is the x86_64 one: load it with "
                                   "the i686 scripthost";
#else
    const std::uint16_t otherMachine = IMAGE_FILE_MACHINE_AMD64;
    const std::string otherWidth = "it is a 64-bit (x86_64) DLL, and this scripthost is the i686 one: load it with "
                                   "the x86_64 scripthost";
#endif
    // The smallest start of a PE file: a 64-byte DOS header with "MZ" at its front and, at 0x3c,
    // the offset of the PE signature. That offset is 0x40, right behind this header; one byte is
    // enough because the field is little-endian and the rest is zero.
    std::string header(0x40, '\0');
    header[0] = 'M';
    header[1] = 'Z';
    header[0x3c] = 0x40;
    // The explicit length keeps the two NUL bytes; without it the string would end after "PE".
    header += std::string("PE\0\0", 4);
    // The machine field is little-endian, low byte first: 0x8664 is written as 64 86. The 18 zero
    // bytes after it fill up the 20-byte file header.
    header += static_cast<char>(otherMachine & 0xff);
    header += static_cast<char>(otherMachine >> 8);
    header += std::string(18, '\0');
    const std::string otherDll = TempPath("scripthost-other-width.dll");
    std::ofstream(otherDll, std::ios::binary) << header;
    const std::string textFile = TempPath("scripthost-not-a-dll.dll");
    std::ofstream(textFile, std::ios::binary) << "not a DLL\n";

    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {TempPath("scripthost-no-such.dll"), "there is no such file"},
        {textFile, "it is not a Windows DLL that this scripthost can load (error 193)"},
        {otherDll, otherWidth},
    };
    for (const auto& c : cases) {
        const ScriptResult result = RunHost({c.path});
        EXPECT_EQ(result.exitCode, 1u) << c.path;
        // rfind with position 0 tests whether the output starts with this text, so more may follow
        // the reason.
        EXPECT_EQ(result.err.rfind("scripthost: cannot load " + c.path + ": " + c.reason, 0), 0u) << result.err;
    }
    DeleteFileA(otherDll.c_str());
    DeleteFileA(textFile.c_str());
}

TEST(ScriptHostEngine, ExpectParamsFixesTheCountAtTheEndOfTheArguments)
{
    ScriptThread thread;
    HostStack many(thread, {std::string("first"), std::string("second"), 3});
    // Three arguments cut to one keep the first, which is also the first that Pop returns. Below,
    // one argument raised to three is filled up with nulls behind it, and a fourth Pop finds the
    // stack empty.
    many.ExpectParams(1);
    EXPECT_EQ(many.Size(), 1u);
    EXPECT_STREQ(many.Pop()->GetString(), "first");

    HostStack few(thread, {std::string("only")});
    few.ExpectParams(3);
    EXPECT_STREQ(few.Pop()->GetString(), "only");
    EXPECT_TRUE(few.Pop()->IsNull());
    EXPECT_TRUE(few.Pop()->IsNull());
    EXPECT_TRUE(few.Pop()->IsNull()) << "an empty stack still gives a value";
}

TEST(ScriptHostEngine, WarnsWhenAnEngineObjectIsUsedOnAnotherThread)
{
    ScriptThread thread;
    HostGame game(thread);
    testing::internal::CaptureStderr();
    EXPECT_STREQ(game.ReadProperty("WindowedMode")->GetString(), "false");
    // One statement but two engine calls, ReadProperty and then GetString on its result, hence two
    // warnings. The same pair on the script's own thread above adds none. The join makes sure both
    // are written before the capture is read.
    std::thread([&] { game.ReadProperty("WindowedMode")->GetString(); }).join();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "warning: engine called from a worker thread\n"
              "warning: engine called from a worker thread\n");
}

TEST(ScriptHostEngine, ValuesConvertAsAScriptLanguageDoes)
{
    ScriptThread thread;
    HostValue number(thread, -7);
    EXPECT_STREQ(number.GetString(), "-7");
    HostValue text(thread, std::string("12 apples"));
    EXPECT_EQ(text.GetInt(), 12);
    HostValue null(thread);
    EXPECT_STREQ(null.GetString(), "");
    EXPECT_EQ(null.GetInt(), 0);
    null.SetString("now text");
    EXPECT_FALSE(null.IsNull());
    // The lowest 32-bit integer is spelled as a subtraction because 2147483648 alone does not fit
    // an int. The next line goes one past the highest, which must throw and not wrap around.
    EXPECT_EQ(ToValue(Token{"-2147483648", false}), Value(std::int32_t{-2147483647 - 1}));
    EXPECT_THROW(ToValue(Token{"2147483648", false}), ScriptError);
}

}  // namespace
