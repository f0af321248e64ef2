// Runs router programs with an explicit argument list (no shell) and captures
// what they write to standard output and standard error.
#pragma once

#include <chrono>
#include <csignal>
#include <cstddef>
#include <string>
#include <vector>

struct ProcessResult {
    int status = -1;         // raw wait status, -1 when waiting failed
    std::string output;      // stdout and stderr, every byte, in pipe order
    bool truncated = false;  // output was cut at RunLimits::maxOutput
    bool timedOut = false;   // killed at RunLimits::timeout
};

// Bounds for one run; zero means none.
struct RunLimits {
    // The program and everything it started in its process group are killed
    // and reaped when the output is still open at the bound.
    std::chrono::milliseconds timeout{0};
    // Output past this many bytes is read and dropped, so the program never
    // blocks on a full pipe.
    size_t maxOutput = 0;
    // Instead the run ends as soon as the output passes maxOutput: the
    // program (with its group, under a timeout) is killed and reaped. For
    // callers to whom more output is a failure anyway, so that a program
    // writing without end costs no more than the cap.
    bool stopAtCap = false;
};

// What the agent keeps of a program's output: far more than a report carries
// or a version is long, and small beside the router's memory whatever the
// program prints.
inline constexpr size_t MAX_PROGRAM_OUTPUT = size_t{64} * 1024;

// Sets SIGCHLD to SIG_DFL for its lifetime, so that waitpid gets the child's
// status (under SIG_IGN the kernel reaps it and the status is lost), and puts
// back whatever was in force before, also when an exception passes.
class ChildSignalGuard {
public:
    ChildSignalGuard();
    ~ChildSignalGuard();
    ChildSignalGuard(const ChildSignalGuard&) = delete;
    ChildSignalGuard& operator=(const ChildSignalGuard&) = delete;

private:
    struct sigaction saved_ {};
};

// Starts `program` (PATH lookup, argv[0] = program) and blocks until it and
// everything that inherited its output are done, or the time bound passes.
// A program that cannot be started gives status 256 and the output
// "execvp: <reason>\n". A failed fork prints "fork: ..." and ends the calling
// program with status 1, as the router tools cannot be run at all then.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const RunLimits& limits = {});
