#include "process_runner.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "spawn.h"

ChildSignalGuard::ChildSignalGuard() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGCHLD, &dfl, &saved_);
}

ChildSignalGuard::~ChildSignalGuard() { ::sigaction(SIGCHLD, &saved_, nullptr); }

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args, const RunLimits& limits) {
    const ChildSignalGuard guard;
    ProcessResult result;
    SpawnOptions options;
    // Only a bounded run needs a group: killing it must also reach what the
    // program started in the background.
    options.ownProcessGroup = limits.timeout.count() > 0;
    ChildProcess child(program, args, options);
    if (child.forkFailed()) {
        std::perror("fork");
        std::exit(1);
    }
    if (!child.started()) return result;

    const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
    // The output stays open until the program's end is known (the child
    // closes it): closed before a kill, it would let a program still writing
    // end by SIGPIPE first, so that the status would depend on that race.
    CapturedOutput captured = readOutput(child.output(), {limits.maxOutput, limits.timeout, limits.stopAtCap});
    result.output = std::move(captured.text);
    result.truncated = captured.truncated;
    result.timedOut = captured.timedOut;
    if (result.truncated && limits.stopAtCap) {
        result.status = child.kill();
        return result;
    }
    if (!result.timedOut && limits.timeout.count() > 0) {
        // A program may close its output and go on running: the bound holds
        // for its end too.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (const auto status = child.waitFor(std::max(left, std::chrono::milliseconds(0)))) {
            result.status = *status;
            return result;
        }
        result.timedOut = true;
    }
    result.status = result.timedOut ? child.kill() : child.wait();
    return result;
}
