/*
 * Checks two shell helpers. runShellCommand returns the raw wait status, so exit 1 comes back as
 * 256, and with debug_on set it prints one trace line per command carrying the strerror text of
 * that status. shellQuote turns any string into one word that /bin/sh gives back unchanged:
 * strings of letters, digits and / _ . - stay bare and the rest go into single quotes.
 */
#include "core/shell.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/debug_log.h"
#include "core/paths.h"

namespace {

struct Logged {
    int status;
    std::string out;
};

// Sets the global debug_on for one call and captures standard output around it; debug_on is
// cleared before returning, so later tests start with it off.
Logged runLogged(const std::string& command) {
    debug_on = true;
    ::testing::internal::CaptureStdout();
    const int status = runShellCommand(command);
    Logged r{status, ::testing::internal::GetCapturedStdout()};
    debug_on = false;
    return r;
}

}  // namespace

TEST(RunShellCommand, ReturnsTheRawStatusAndLogsOneLineWithItsText) {
    if (fileExists(DEBUG_SWITCH_FILE)) GTEST_SKIP() << DEBUG_SWITCH_FILE << " exists on this machine";
    // The text is that of the raw status, not of the exit code: exit 2 becomes 512 and is compared
    // with strerror(512).
    const struct {
        std::string command;
        int status;
        std::string text;
    } cases[] = {
        {"true", 0, "Success"},
        {"exit 1", 256, "Unknown error 256"},
        {"exit 2", 512, std::strerror(512)},
        // The command's own output goes to /dev/null, not into the trace.
        {"echo $((6*7)); echo $((7*8)) >&2", 0, "Success"},
    };
    for (const auto& c : cases) {
        const Logged r = runLogged(c.command);
        EXPECT_EQ(r.status, c.status) << c.command;
        // One line: the 24-character time, then the fixed text.
        ASSERT_EQ(r.out.size() > 24 ? r.out.substr(24) : r.out,
                  " : SYS command is : " + c.command + " Return code is : " + c.text + "\n");
    }
}

TEST(ShellQuote, MakesOneShellWordThatComesBackUnchanged) {
    const std::string words[] = {
        "plain", "a b", "it's", "'",     "''",         "$(touch /nonexistent/x)", "`id`", "a\\b", "*",
        "a\nb",  "",    "-n",   "\"q\"", "; rm -rf /",
    };
    for (const auto& w : words) {
        // printf '%s|' prints each argument followed by a bar, so one word gives exactly w|, an
        // empty word gives | alone, and a word split in two would give two bars.
        const ProcessResult r = runProcess("/bin/sh", {"-c", "printf '%s|' " + shellQuote(w)});
        EXPECT_EQ(r.output, w + "|") << w;
    }
    // A quote inside is written as close quote, escaped quote, reopen: it's becomes 'it'\''s'.
    EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
}

TEST(ShellQuote, LeavesPlainPathsAloneAndQuotesTheRest) {
    EXPECT_EQ(shellQuote("/opt/App_2/etc/init"), "/opt/App_2/etc/init");
    EXPECT_EQ(shellQuote("/tmp//settings.a-b"), "/tmp//settings.a-b");
    EXPECT_EQ(shellQuote("/opt/a;reboot"), "'/opt/a;reboot'");
    EXPECT_EQ(shellQuote("/opt/it's"), "'/opt/it'\\''s'");
    EXPECT_EQ(shellQuote("$(x)"), "'$(x)'");
    EXPECT_EQ(shellQuote(""), "''");
}
