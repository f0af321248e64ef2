/*
 * Runs shell command lines in three ways (quiet and logged, in the foreground, or detached) and
 * quotes single words so they can be pasted into such lines.
 */
#include "shell.h"

#include <cstdlib>
#include <cstring>

#include "debug_log.h"

std::string shellQuote(const std::string& word) {
    // An empty word is never literal, so it comes out as ''.
    bool literal = !word.empty();
    for (const char c : word) {
        literal = literal && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                              c == '.' || c == '_' || c == '-');
    }
    if (literal) return word;
    std::string out = "'";
    for (const char c : word) {
        if (c == '\'') {
            // Closes the quote, writes an escaped quote, reopens: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += "'";
    return out;
}

int runShellCommand(const std::string& command) {
    const ProcessResult r = runProcess("/bin/sh", {"-c", "1>/dev/null 2>&1 " + command});
    debugLog("SYS command is : " + command + " Return code is : " + std::strerror(r.status));
    return r.status;
}

int runInForeground(const std::string& command) {
    const ChildSignalGuard guard;
    return std::system(command.c_str());
}

// The trailing & makes the shell start the command in the background and exit, so system() returns
// at once.
void runInBackground(const std::string& command) { (void)runInForeground(command + " &"); }
