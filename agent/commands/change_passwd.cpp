#include "commands/change_passwd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "commands/command_table.h"
#include "commands/names.h"
#include "core/debug_log.h"
#include "core/shell.h"
#include "platform/endpoints.h"
#include "spawn.h"

namespace {

const std::string PROMPTS[] = {"New password:", "Retype password:"};
constexpr size_t LONGEST_PROMPT = 16;  // "Retype password:"

// Writing to a passwd that has already ended must give EPIPE, not end the
// agent by SIGPIPE.
class IgnoreBrokenPipe {
public:
    IgnoreBrokenPipe() {
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        sigemptyset(&ign.sa_mask);
        ::sigaction(SIGPIPE, &ign, &saved_);
    }
    ~IgnoreBrokenPipe() { ::sigaction(SIGPIPE, &saved_, nullptr); }
    IgnoreBrokenPipe(const IgnoreBrokenPipe&) = delete;
    IgnoreBrokenPipe& operator=(const IgnoreBrokenPipe&) = delete;

private:
    struct sigaction saved_ {};
};

int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

// Looks for prompts in what passwd printed so far and queues one answer per
// prompt. Text that may be the start of a prompt split over two reads is kept.
void answerPrompts(std::string& seen, std::string& toWrite, const std::string& answer) {
    for (;;) {
        size_t at = std::string::npos;
        size_t length = 0;
        for (const auto& prompt : PROMPTS) {
            const size_t p = seen.find(prompt);
            if (p < at) {
                at = p;
                length = prompt.size();
            }
        }
        if (at == std::string::npos) break;
        toWrite += answer;
        seen.erase(0, at + length);
    }
    if (seen.size() >= LONGEST_PROMPT) seen.erase(0, seen.size() - (LONGEST_PROMPT - 1));
}

// One run of passwd: what it printed and what it has still to be told. Both
// ends are polled together: passwd may block writing its prompts while the
// agent has an answer waiting, and the other way round.
class Dialogue {
public:
    Dialogue(ChildProcess& passwd, std::string answer) : passwd_(passwd), answer_(std::move(answer)) {
        // The agent's end never blocks: a passwd that stops reading must not
        // stop the agent past the bound.
        const int in = passwd_.input().get();
        ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
    }

    // Waits up to 1 ms for output or room for an answer and handles it.
    void step() {
        pollfd fds[2];
        nfds_t count = 0;
        const pollfd* out = nullptr;
        const pollfd* in = nullptr;
        if (outputOpen_) {
            fds[count] = {passwd_.output().get(), POLLIN, 0};
            out = &fds[count++];
        }
        if (!toWrite_.empty()) {
            fds[count] = {passwd_.input().get(), POLLOUT, 0};
            in = &fds[count++];
        }
        // With nothing to watch this is a 1 ms pause before asking again.
        if (::poll(count > 0 ? fds : nullptr, count, 1) <= 0) return;
        if (out != nullptr && out->revents != 0) readPrompts();
        if (in != nullptr && in->revents != 0) writeAnswers();
    }

private:
    void readPrompts() {
        char buffer[256];
        const ssize_t n = ::read(passwd_.output().get(), buffer, sizeof buffer);
        if (n > 0) {
            seen_.append(buffer, static_cast<size_t>(n));
            answerPrompts(seen_, toWrite_, answer_);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            outputOpen_ = false;  // passwd closed its output; wait for its end
        }
    }

    void writeAnswers() {
        const ssize_t n = ::write(passwd_.input().get(), toWrite_.data(), toWrite_.size());
        if (n > 0) {
            toWrite_.erase(0, static_cast<size_t>(n));
        } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
            toWrite_.clear();  // passwd stopped reading for good
        }
    }

    ChildProcess& passwd_;
    const std::string answer_;
    std::string seen_;     // output not yet matched against the prompts
    std::string toWrite_;  // answers not yet taken by passwd
    bool outputOpen_ = true;
};

}  // namespace

int changePassword(const std::string& account, const std::string& password, const std::string& program,
                   std::chrono::milliseconds bound) {
    const std::vector<std::string> noEnvironment;
    SpawnOptions options;
    options.environment = &noEnvironment;
    options.pipeInput = true;
    options.captureErrors = false;  // passwd's complaints go where the agent's go
    const IgnoreBrokenPipe noSigpipe;
    ChildProcess passwd(program, {account}, options);
    if (!passwd.started()) return 1;

    Dialogue dialogue(passwd, password + "\n");
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (const auto status = passwd.tryWait()) {
            if (*status != -1) return exitCodeOf(*status);
            debugLog("passwd can no longer be waited for");
            return 1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            debugLog("passwd did not finish in time, killing it");
            passwd.kill();
            return -1;
        }
        dialogue.step();
    }
}

void ChangePasswd::execute() {
    response = client->getRequest(query(endpoint::CHANGE_PASSWORD));
    const std::string account = getJSONStringValue("Username");
    const std::string password = getJSONStringValue("Password");
    debugLog("Changing password for " + account);

    int result = 1;
    // An account such as "-d" would reach passwd as an option (remove the
    // password of the agent's own user, root). An empty password would leave
    // the account open to anyone, and one with a line break or a zero byte
    // cannot be typed at the prompts as one line: passwd would set only a
    // part of it and still report success.
    if (!isSafeName(account) || account.front() == '-') {
        debugLog("Refusing account name for passwd");
    } else if (password.empty() || password.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) {
        debugLog("Refusing a password that is empty or not one line");
    } else {
        ChildSignalGuard guard;
        result = changePassword(account, password, program_, bound_);
    }
    if (result == 0) {
        commandCompleted("changepassword", true, "");
    } else {
        commandCompleted("changepassword", false, "Password%20not%20changed");
    }
}

Response* declareChangePasswd(Aggregator* aggregator, Client* client) { return new ChangePasswd(aggregator, client); }
