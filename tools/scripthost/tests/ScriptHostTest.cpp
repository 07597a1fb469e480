// scripthost's own behaviour: its command language, its faults, and the engine objects it
// lends a plug-in (the real Tallyhook.dll serves as that plug-in).
#include "EngineObjects.h"
#include "ScriptHost.h"
#include "ScriptLine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

namespace {

TEST(ScriptHostLanguage, CommandsCommentsAndQuoting)
{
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
    char directory[MAX_PATH];
    GetTempPathA(MAX_PATH, directory);
    const std::string path = std::string(directory) + "scripthost-test.script";
    std::ofstream(path, std::ios::binary) << "new s\nget s ServerUrl\n";
    ScriptHost host({path});
    const ScriptResult result = host.Finish();
    DeleteFileA(path.c_str());
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(result.out, "s = object\ntrue \"\"\n");
}

TEST(ScriptHostEngine, ExpectParamsFixesTheCountAtTheEndOfTheArguments)
{
    ScriptThread thread;
    HostStack many(thread, {std::string("first"), std::string("second"), 3});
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
    EXPECT_EQ(ToValue(Token{"-2147483648", false}), Value(std::int32_t{-2147483647 - 1}));
    EXPECT_THROW(ToValue(Token{"2147483648", false}), ScriptError);
}

}  // namespace
