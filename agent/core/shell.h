// The agent's ways of running a shell command line, one per need, and the one
// way of quoting a word for it.
#pragma once

#include <string>

// ChildSignalGuard lives with the runner that needs it; the agent's own
// child processes use the same guard.
#include "process_runner.h"

// `word` for /bin/sh: unchanged when every character is one the shell takes
// literally (letters, digits, "/", ".", "_", "-"), single-quoted otherwise
// (an embedded single quote written as '\'').
std::string shellQuote(const std::string& word);

// Quietly: through /bin/sh with the first command's output sent to
// /dev/null, waited for, and logged as "SYS command is : ..." with its
// result. Returns the raw wait status.
int runShellCommand(const std::string& command);

// In the foreground with the agent's own descriptors, waited for, through
// std::system() with SIGCHLD at its default. For module and service scripts
// that start daemons: a daemon started by an init script keeps every
// descriptor it inherited, so under the pipe-reading runner the agent would
// wait until that daemon ends. Returns what system() returns.
int runInForeground(const std::string& command);

// In the background: the shell starts `command` and returns at once; the
// agent neither waits for it nor keeps a handle on it.
void runInBackground(const std::string& command);
