// The process primitive under the runner and the password dialogue: what a
// child gets, and that no child, pipe or process group outlives its owner.
#include "spawn.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "process_runner.h"
#include "unit/temp_dir.h"

namespace {

using namespace std::chrono_literals;

int openDescriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr) ++n;
        ::closedir(d);
    }
    return n;
}

bool processExists(pid_t pid) { return ::kill(pid, 0) == 0; }

std::string readAll(ChildProcess& child) { return readOutput(child.output(), {}).text; }

}  // namespace

TEST(ChildProcess, TalksThroughBothPipesWithTheGivenEnvironmentOnly) {
    const std::vector<std::string> env = {"ONLY=this"};
    SpawnOptions options;
    options.environment = &env;
    options.pipeInput = true;
    ChildProcess child("/bin/sh", {"-c", "read -r line; echo \"$line|$ONLY|${HOME-unset}\""}, options);
    ASSERT_TRUE(child.started());
    ASSERT_EQ(::write(child.input().get(), "hello\n", 6), 6);
    child.input().reset();
    EXPECT_EQ(readAll(child), "hello|this|unset\n");
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.wait(), 0) << "a second wait gives the same status";
}

TEST(ChildProcess, StandardErrorStaysTheCallersUnlessCaptured) {
    SpawnOptions options;
    options.captureErrors = false;
    ChildProcess child("/bin/sh", {"-c", "echo out; echo err >&2"}, options);
    ::testing::internal::CaptureStderr();
    const std::string out = readAll(child);
    child.wait();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "out\n");
}

// An exception between start and wait must not leave a running child, a
// zombie or an open pipe behind.
TEST(ChildProcess, OwnerGoingAwayKillsAndReapsTheChildAndClosesItsPipes) {
    const int before = openDescriptors();
    pid_t pid = -1;
    try {
        SpawnOptions options;
        options.pipeInput = true;
        ChildProcess child("sleep", {"30"}, options);
        pid = child.pid();
        ASSERT_TRUE(processExists(pid));
        throw std::runtime_error("caller fails");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(processExists(pid)) << "killed and reaped: not even a zombie is left";
    EXPECT_EQ(openDescriptors(), before);
}

TEST(ChildProcess, TryWaitAndWaitForSeeTheEnd) {
    ChildProcess child("/bin/sh", {"-c", "sleep 0.2; exit 3"});
    EXPECT_FALSE(child.tryWait().has_value());
    EXPECT_FALSE(child.waitFor(10ms).has_value());
    const auto status = child.waitFor(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 3 << 8);
}

TEST(RunProcessLimits, CapKeepsTheFirstBytesAndLetsTheProgramFinish) {
    const ProcessResult r =
        runProcess("/bin/sh", {"-c", "head -c 1000000 /dev/zero | tr '\\0' x; echo done >&2"}, {0ms, 1000});
    EXPECT_EQ(r.status, 0) << "never blocked on a full pipe";
    EXPECT_EQ(r.output, std::string(1000, 'x'));
    EXPECT_TRUE(r.truncated);
    EXPECT_FALSE(r.timedOut);
}

// At the bound the program and what it started in the background are killed
// and reaped, with the output so far.
TEST(RunProcessLimits, TimeBoundEndsTheWholeProcessGroup) {
    TempDir dir;
    const std::string pidFile = dir.file("background.pid");
    const int before = openDescriptors();
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r =
        runProcess("/bin/sh", {"-c", "sleep 30 & echo $! > " + pidFile + "; echo started; wait"}, {300ms, 0});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.output, "started\n");
    EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL);
    EXPECT_LT(took, 3s);
    const pid_t background = std::stoi(dir.read("background.pid"));
    // The background sleep was our grandchild: once killed, init reaps it.
    for (int i = 0; i < 200 && processExists(background); ++i) ::usleep(10000);
    EXPECT_FALSE(processExists(background));
    EXPECT_EQ(openDescriptors(), before);
}

// For a caller to whom more output is a failure anyway, the run ends at the
// cap, with everything the program started, long before the time bound.
TEST(RunProcessLimits, StopAtCapEndsTheWholeProcessGroupAtOnce) {
    TempDir dir;
    const std::string pidFile = dir.file("background.pid");
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r =
        runProcess("/bin/sh", {"-c", "sleep 30 & echo $! > " + pidFile + "; cat /dev/zero"}, {30s, 1000, true});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(r.truncated);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.output, std::string(1000, '\0'));
    EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL);
    const pid_t background = std::stoi(dir.read("background.pid"));
    for (int i = 0; i < 200 && processExists(background); ++i) ::usleep(10000);
    EXPECT_FALSE(processExists(background));
}

TEST(RunProcessLimits, BoundAlsoHoldsForAProgramThatClosesItsOutput) {
    const ProcessResult r = runProcess("/bin/sh", {"-c", "exec >/dev/null 2>&1; sleep 30"}, {300ms, 0});
    EXPECT_TRUE(r.timedOut);
    EXPECT_TRUE(WIFSIGNALED(r.status));
}

TEST(RunProcessLimits, FastProgramsAreNotTouchedByTheBound) {
    const ProcessResult r = runProcess("/bin/sh", {"-c", "echo quick; exit 4"}, {5s, 64 * 1024});
    EXPECT_EQ(r.status, 4 << 8);
    EXPECT_EQ(r.output, "quick\n");
    EXPECT_FALSE(r.timedOut);
    EXPECT_FALSE(r.truncated);
}
