// The debug log's file switch works on fixed router paths under /tmp/kivc,
// so it is exercised in the router sandbox, in this process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/debug_log.h"
#include "core/paths.h"
#include "sandbox/sandbox.h"
#include "unit/lines.h"

namespace {

// Each test needs the router sandbox and starts from a reset router; TearDown clears debug_on,
// which two of the tests set.
class DebugLogSwitchFile : public ::testing::Test {
protected:
    void SetUp() override {
        KIV_REQUIRE_SANDBOX();
        sandbox::resetRouter();
    }
    void TearDown() override { debug_on = false; }

    // Reads the debug output file line by line, checks each line's head and keeps what follows its
    // first 27 characters, the message.
    static std::vector<std::string> fileTrace() {
        std::vector<std::string> trace;
        for (const auto& line : lines(sandbox::readFile(DEBUG_OUTPUT_FILE))) {
            EXPECT_TRUE(sandbox::hasDebugHead(line)) << line;
            trace.push_back(line.substr(27));
        }
        return trace;
    }
};

TEST_F(DebugLogSwitchFile, IsTestedAfreshForEveryLine) {
    // No switch at all: nothing is written and nothing is created.
    debugLog("unseen");
    // debugLog must not create /tmp/kivc itself; with the directory present but no switch file, it
    // still creates no output file.
    EXPECT_FALSE(sandbox::exists("/tmp/kivc"));
    sandbox::makeDirs("/tmp/kivc");
    debugLog("unseen");
    EXPECT_FALSE(sandbox::exists(DEBUG_OUTPUT_FILE));

    sandbox::writeFile(DEBUG_SWITCH_FILE, "content does not matter");
    debugLog("one");
    debugLog("two");
    // Removing the switch drops the next line, and writing it again, even empty, brings the trace
    // back, so the switch is looked up for every line.
    sandbox::removeAll(DEBUG_SWITCH_FILE);
    debugLog("while off");
    sandbox::writeFile(DEBUG_SWITCH_FILE, "");
    debugLog("three");
    EXPECT_EQ(fileTrace(), (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(DebugLogSwitchFile, WithBothSwitchesEachLineGoesOnceToEach) {
    sandbox::writeFile(DEBUG_SWITCH_FILE, "");
    sandbox::writeFile(DEBUG_OUTPUT_FILE, "kept from before\n");
    debug_on = true;
    ::testing::internal::CaptureStdout();
    debugLog("both");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(sandbox::debugMessages(out), std::vector<std::string>{"both"});
    const std::string file = sandbox::readFile(DEBUG_OUTPUT_FILE);
    ASSERT_EQ(file.rfind("kept from before\n", 0), 0u) << "the file is appended to, never truncated";
    // The 17 characters skipped are the kept line with its newline.
    EXPECT_EQ(sandbox::debugMessages(file.substr(17)), std::vector<std::string>{"both"});
}

TEST_F(DebugLogSwitchFile, AnUnwritableOutputFileLosesTheLineQuietly) {
    sandbox::writeFile(DEBUG_SWITCH_FILE, "");
    // A directory in place of the output file makes it unopenable; standard output must still get
    // the line, and debugLog must not throw.
    sandbox::makeDirs(DEBUG_OUTPUT_FILE);  // a directory where the file should be
    debug_on = true;
    ::testing::internal::CaptureStdout();
    EXPECT_NO_THROW(debugLog("still on standard output"));
    EXPECT_EQ(sandbox::debugMessages(::testing::internal::GetCapturedStdout()),
              std::vector<std::string>{"still on standard output"});
}

TEST_F(DebugLogSwitchFile, NeverAppendsThroughASymbolicLink) {
    const std::string target = "/tmp/not-for-the-agent";
    sandbox::writeFile(target, "precious\n");
    sandbox::writeFile(DEBUG_SWITCH_FILE, "");
    // The output path is a link to a file outside the trace; that file's content must stay as
    // written.
    ASSERT_EQ(::symlink(target.c_str(), DEBUG_OUTPUT_FILE.c_str()), 0);
    EXPECT_NO_THROW(debugLog("line"));
    EXPECT_EQ(sandbox::readFile(target), "precious\n");
}

}  // namespace
