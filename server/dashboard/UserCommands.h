#pragma once
// tallyserver user add|list|remove|password|role: the dashboard's people from the command
// line, on the database a server runs on; each change noted in the audit log.
#include "Settings.h"

#include <cstdio>
#include <ostream>

// Passwords come from in: asked twice without echo when it is a terminal (prompts on
// report), else its first line. The list goes to out. Returns the exit status (1 with the
// reason in report).
int RunUserCommand(const UserCommand& command, const Settings& settings, std::FILE* in, std::ostream& out,
                   std::ostream& report);

// Who ran a command, as the audit log names them: "command line (USER)".
std::string CommandLineActor();
