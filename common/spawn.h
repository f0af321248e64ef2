// The one way the agent and kivstatus start a program: vfork and exec with
// pipes for its output (and, when asked, its input), and a child that is
// always reaped, also when an exception leaves the caller.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "unique_fd.h"

struct SpawnOptions {
    // nullptr: the child inherits the caller's environment and a bare program
    // name is looked up in PATH. Otherwise exactly these "NAME=value"
    // entries, and `program` must be a path.
    const std::vector<std::string>* environment = nullptr;
    // A pipe to the child's standard input; without it the input is inherited.
    bool pipeInput = false;
    // Standard error joins standard output in the output pipe; without it
    // standard error is inherited.
    bool captureErrors = true;
    // The child leads a process group of its own, so that ending it also ends
    // whatever it started in the background.
    bool ownProcessGroup = false;
};

// A started program. Every other descriptor of the caller is close-on-exec
// and stays out of the child.
class ChildProcess {
public:
    // argv[0] is `program`, then `args`. started() is false when no pipe or no
    // process could be made; forkFailed() tells the second case.
    ChildProcess(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& options = {});
    // A child that was not waited for is killed (with its group when it
    // leads one) and reaped.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    bool forkFailed() const { return forkFailed_; }
    pid_t pid() const { return pid_; }
    UniqueFd& input() { return input_; }    // write end of the child's standard input
    UniqueFd& output() { return output_; }  // read end of its standard output (and error)

    // Waits for the end; the raw wait status, or -1 when waiting failed. Later
    // calls return the same status.
    int wait();
    // The raw status when the child has ended, nothing while it runs; -1 when
    // it cannot be waited for.
    std::optional<int> tryWait();
    // wait() for at most `bound`; nothing when the child is still running then.
    std::optional<int> waitFor(std::chrono::milliseconds bound);
    // SIGKILL to the child (its group when it leads one), then wait().
    int kill();

private:
    pid_t pid_ = -1;
    bool forkFailed_ = false;
    bool ownGroup_ = false;
    bool reaped_ = false;
    int status_ = -1;
    UniqueFd input_;
    UniqueFd output_;
};

struct OutputLimits {
    size_t maxBytes = 0;                   // 0: no cap; bytes past it are read and dropped
    std::chrono::milliseconds timeout{0};  // 0: no bound
    bool stopAtCap = false;                // return as soon as more than maxBytes came
};

struct CapturedOutput {
    std::string text;
    bool truncated = false;  // more than maxBytes came
    bool timedOut = false;   // the pipe was still open at the bound
};

// Reads `fd` until every holder of the pipe's write end has closed it, or
// the time bound passes. Reading on past the cap keeps a child that writes
// without end from blocking on a full pipe; with stopAtCap the caller ends
// the child instead.
CapturedOutput readOutput(const UniqueFd& fd, const OutputLimits& limits);
