// scripthost PLUGIN.dll [SCRIPT]: a stand-in for the game engine that loads a plug-in
// and drives it with a script (standard input when no file is named). Exit code 0 at the
// end of the script, 2 for a fault in the script, 1 when the run can't begin.
#include "PluginLibrary.h"
#include "ScriptLine.h"
#include "ScriptRunner.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

namespace {

// docs/scripthost.md shows this text as it is.
constexpr char help[] = R"(usage: scripthost PLUGIN.dll [SCRIPT]
       scripthost --help

A stand-in for the game engine: loads PLUGIN.dll as the engine loads a plug-in
and runs SCRIPT (standard input when none is named) line by line, as the
engine's script thread. The x86_64 scripthost loads x86_64 DLLs (dist/win64),
the i686 one i686 DLLs (dist/win32).

The script: one command per line; "#" starts a comment; blank lines are skipped.
  VALUE  "text" in double quotes (\" and \\ are its only escapes), null, or a
         decimal integer from -2147483648 to 2147483647
  NAME   an object's name, chosen by the script: letters, digits and _, not
         starting with a digit
Member names (PROPERTY, METHOD) are case-sensitive.

The commands, each with what it prints on standard output:
  info                          the plug-in's record and its class
                                  description: TEXT
                                  version1: TEXT
                                  version2: TEXT
                                  classes: CLASS
  new NAME                      creates an object without arguments
                                  NAME = object     (NAME = null: refused)
  new NAME VALUE VALUE VALUE VALUE
                                creates one with four arguments (Statistics:
                                server URL, chapter, language, version)
                                  NAME = object     (NAME = null: refused)
  get NAME PROPERTY             reads a property
                                  true "TEXT"       (false: no such property)
  set NAME PROPERTY VALUE       writes a property
                                  true              (false: no such property)
  call NAME METHOD [VALUE ...]  calls a method with these arguments
                                  true stack=N      (false stack=N: no such
                                                     method)
                                N: the values left on the script stack after
                                the call; 0 when the method took its arguments
                                and dropped any beyond them
  delete NAME                   destroys the object, as the engine does when
                                the script lets go of it
                                  deleted
  windowed VALUE                sets the game's property "WindowedMode", which
                                the plug-in reads ("false" at the start)
                                  ok
  sleep MILLISECONDS            waits; the plug-in's threads go on meanwhile
                                  (nothing)
  unload                        unloads the plug-in (FreeLibrary), as an
                                engine that lets go of it; after it, only
                                windowed and sleep work
                                  unloaded

A member that the plug-in does not have (false above) is also named on
standard error, with the ones that exist, and the script goes on:
  scripthost: line 3: Statistics has no method 'send'; its method 'Send'
  differs only in case (names are case-sensitive)

Exit code: 0 at the end of the script (reports still in flight end with the
process, as when a game quits); 2 for a fault in the script, named with its
line on standard error ("scripthost: line N: ..."); 1 when the run cannot begin
(the script cannot be read, the plug-in cannot be loaded: the reason follows).
)";

}  // namespace

// The checks run from cheap to costly: arguments, then the script file, then the plug-in. When
// both paths are bad, the script is therefore the one reported. From then on one loop hands the
// lines to the runner on this thread, and the two catch blocks decide between exit codes 2 and 1.
int main(int argc, char** argv)
{
    // Plain "\n" line ends, whatever reads the output.
    _setmode(_fileno(stdin), _O_BINARY);
    // In text mode the C runtime would write each "\n" as "\r\n", and output compared byte for
    // byte, such as the help text against its copy in the docs, would no longer match.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // Help counts only as the sole argument. With a second one, "--help" is taken for the
    // plug-in's path like any other first argument.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(help, stdout);
        return 0;
    }
    if (argc < 2 || argc > 3) {
        std::fputs("usage: scripthost PLUGIN.dll [SCRIPT]\n(scripthost --help lists the script's commands)\n", stderr);
        return 1;
    }
    std::ifstream file;
    // A pointer, so that one loop below serves both sources. It may end up pointing at the file
    // stream, which is why that stream is declared out here and not inside the branch that opens
    // it.
    std::istream* script = &std::cin;
    if (argc == 3) {
        // A failed open need not set errno, so it is cleared first. Otherwise a value left by an
        // earlier call could be printed as the reason.
        errno = 0;
        file.open(argv[2], std::ios::binary);
        if (!file) {
            // The C runtime's reason, when it gave one.
            const int reason = errno;
            std::fprintf(stderr, "scripthost: cannot read %s%s%s\n", argv[2], reason != 0 ? ": " : "",
                         reason != 0 ? std::strerror(reason) : "");
            return 1;
        }
        script = &file;
    }
    try {
        // The runner keeps a reference to the plug-in, so the plug-in must be declared first: when
        // an exception leaves this block, the runner is destroyed before it.
        PluginLibrary plugin(argv[1]);
        ScriptRunner runner(plugin, stdout, stderr);
        std::string line;
        // getline drops the "\n" but, as the streams are binary, a script with "\r\n" ends passes
        // its "\r" on to RunLine. A last line without a line end still runs.
        while (std::getline(*script, line)) {
            try {
                runner.RunLine(line);
            } catch (const ScriptError& error) {
                std::fprintf(stderr, "scripthost: line %d: %s\n", runner.LineNumber(), error.what());
                std::fflush(stderr);
                // Ends the process from inside the loop, so no later line runs. A return would
                // first destroy the runner and the plug-in.
                ExitProcess(2);
            }
        }
    } catch (const std::exception& error) {
        // Reached when the plug-in or the runner can't be set up, and also by an exception other
        // than ScriptError thrown while a line runs. Such an exception is reported without a line
        // number.
        std::fprintf(stderr, "scripthost: %s\n", error.what());
        return 1;
    }
    // At once: reports still in flight end with the process, as when a game quits.
    std::fflush(stdout);
    // Like the exit above, this skips the destructors of the runner and the plug-in. Returning
    // from main would run them and could change what a script that ends without "unload" shows.
    ExitProcess(0);
}
