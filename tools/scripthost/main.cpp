// scripthost PLUGIN.dll [SCRIPT]: a stand-in for the game engine that loads a plug-in
// and drives it with a script (standard input when no file is named). Exit code 0 at the
// end of the script, 2 for a fault in the script, 1 when the run can't begin.
#include "PluginLibrary.h"
#include "ScriptLine.h"
#include "ScriptRunner.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

int main(int argc, char** argv)
{
    // Plain "\n" line ends, whatever reads the output.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    if (argc < 2 || argc > 3) {
        std::fputs("usage: scripthost PLUGIN.dll [SCRIPT]\n", stderr);
        return 1;
    }
    std::ifstream file;
    std::istream* script = &std::cin;
    if (argc == 3) {
        file.open(argv[2], std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "scripthost: cannot read %s\n", argv[2]);
            return 1;
        }
        script = &file;
    }
    try {
        PluginLibrary plugin(argv[1]);
        ScriptRunner runner(plugin, stdout);
        std::string line;
        for (int number = 1; std::getline(*script, line); ++number) {
            try {
                runner.RunLine(line);
            } catch (const ScriptError& error) {
                std::fprintf(stderr, "scripthost: line %d: %s\n", number, error.what());
                std::fflush(stderr);
                ExitProcess(2);
            }
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "scripthost: %s\n", error.what());
        return 1;
    }
    // At once: reports still in flight end with the process, as when a game quits.
    std::fflush(stdout);
    ExitProcess(0);
}
