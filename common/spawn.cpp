#include "spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

namespace {

// What the child needs, prepared before the vfork: until its exec the child
// shares the caller's memory, so it must not allocate.
struct ChildSetup {
    char* const* argv;
    char* const* envp;  // nullptr: inherit, and search PATH
    int input;          // -1: inherited
    int output;
    bool captureErrors;
    bool ownGroup;
};

[[noreturn]] void execChild(const ChildSetup& s) {
    if (s.input >= 0) ::dup2(s.input, STDIN_FILENO);
    // dup2 clears close-on-exec on the copies; the originals close at exec.
    ::dup2(s.output, STDOUT_FILENO);
    if (s.captureErrors) ::dup2(s.output, STDERR_FILENO);
    if (s.ownGroup) ::setpgid(0, 0);
    // An ignored SIGPIPE would survive the exec; programs expect the default.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGPIPE, &dfl, nullptr);
    if (s.envp != nullptr) {
        ::execve(s.argv[0], s.argv, s.envp);
    } else {
        ::execvp(s.argv[0], s.argv);
    }
    // What perror("execvp") prints, without stdio: when standard error is
    // captured, the caller receives it as the program's output.
    const char* reason = std::strerror(errno);
    const char prefix[] = "execvp: ";
    (void)!::write(STDERR_FILENO, prefix, sizeof prefix - 1);
    (void)!::write(STDERR_FILENO, reason, std::strlen(reason));
    (void)!::write(STDERR_FILENO, "\n", 1);
    ::_exit(1);
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const SpawnOptions& options)
    : ownGroup_(options.ownProcessGroup) {
    UniqueFd childInput;
    UniqueFd childOutput;
    if (!makePipe(output_, childOutput)) return;
    if (options.pipeInput && !makePipe(childInput, input_)) return;

    std::vector<std::string> argTexts;
    argTexts.reserve(args.size() + 1);
    argTexts.push_back(program);
    argTexts.insert(argTexts.end(), args.begin(), args.end());
    std::vector<char*> argv = pointersTo(argTexts);
    std::vector<std::string> envTexts;
    std::vector<char*> envp;
    if (options.environment != nullptr) {
        envTexts = *options.environment;
        envp = pointersTo(envTexts);
    }
    const ChildSetup setup{argv.data(),           options.environment != nullptr ? envp.data() : nullptr,
                           childInput.get(),      childOutput.get(),
                           options.captureErrors, options.ownProcessGroup};

    // vfork rather than fork: the caller's page tables are not copied, which
    // matters when kivstatus starts nine scripts for one report, and the
    // child reports a failed exec itself in every environment.
    const pid_t pid = ::vfork();
    if (pid < 0) {
        forkFailed_ = true;
        return;
    }
    // The child allocates nothing and changes no shared state before its
    // exec or _exit (see execChild).
    if (pid == 0) execChild(setup);  // NOLINT(clang-analyzer-unix.Vfork)
    pid_ = pid;
}

ChildProcess::~ChildProcess() {
    if (started() && !reaped_) kill();
}

int ChildProcess::wait() {
    if (!started() || reaped_) return status_;
    int status = 0;
    for (;;) {
        if (::waitpid(pid_, &status, 0) == pid_) {
            status_ = status;
            break;
        }
        if (errno != EINTR) break;
    }
    reaped_ = true;
    return status_;
}

std::optional<int> ChildProcess::tryWait() {
    if (!started() || reaped_) return status_;
    int status = 0;
    const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    if (ended == 0 || (ended < 0 && errno == EINTR)) return std::nullopt;
    reaped_ = true;
    status_ = ended == pid_ ? status : -1;
    return status_;
}

namespace {

// Milliseconds until `deadline` for poll(), rounded up so that a wait never
// ends just before it; 0 once it has passed.
int pollMillis(std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, 60000));
}

}  // namespace

std::optional<int> ChildProcess::waitFor(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    if (const auto status = tryWait()) return status;
#ifdef SYS_pidfd_open
    // A process descriptor wakes us the moment the child ends. A child whose
    // output has just closed is usually ending that very moment, and a fixed
    // pause per run would double the time of a report made of quick runs.
    const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (pidfd) {
        for (;;) {
            pollfd p{pidfd.get(), POLLIN, 0};
            const int ready = ::poll(&p, 1, pollMillis(deadline));
            if (const auto status = tryWait()) return status;
            if (ready == 0 || (ready < 0 && errno != EINTR)) return std::nullopt;
        }
    }
#endif
    // Kernels before 5.3 have no process descriptors: look again soon, then
    // less and less often.
    long pauseNs = 50L * 1000;
    constexpr long MAX_PAUSE_NS = 5L * 1000 * 1000;
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        const timespec pause{0, pauseNs};
        ::nanosleep(&pause, nullptr);
        pauseNs = std::min(pauseNs * 2, MAX_PAUSE_NS);
        if (const auto status = tryWait()) return status;
    }
}

int ChildProcess::kill() {
    if (!started() || reaped_) return status_;
    // The group first: the child's background helpers must not outlive it.
    if (ownGroup_) ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    return wait();
}

CapturedOutput readOutput(const UniqueFd& fd, const OutputLimits& limits) {
    CapturedOutput out;
    const bool bounded = limits.timeout.count() > 0;
    const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
    char chunk[4096];
    for (;;) {
        if (bounded) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                out.timedOut = true;
                return out;
            }
            pollfd p{fd.get(), POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
            if (ready < 0 && errno != EINTR) return out;
            if (ready <= 0) continue;
        }
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        const size_t got = static_cast<size_t>(n);
        const size_t room = limits.maxBytes == 0 ? got : limits.maxBytes - std::min(limits.maxBytes, out.text.size());
        out.text.append(chunk, std::min(got, room));
        if (got > room) {
            out.truncated = true;
            if (limits.stopAtCap) return out;
        }
    }
}
