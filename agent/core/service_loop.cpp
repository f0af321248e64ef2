#include "core/service_loop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <exception>

#include "core/agent_state.h"
#include "core/debug_log.h"
#include "core/exceptions.h"
#include "core/pauses.h"
#include "core/seams.h"

namespace {

// Lets a syslog message through on some occurrences of what it reports and
// counts the rest, so that a failure repeated for days does not flood the
// router's log. The debug trace still gets every occurrence.
class Limiter {
public:
    // The first occurrence, then occurrence `second`, then every `period`th
    // after that: (15, 14) lets through 1, 15, 29, 43 ...
    static Limiter firstThenEvery(unsigned second, unsigned period) { return Limiter(second, period); }
    // The first occurrence only, until reset().
    static Limiter once() { return Limiter(0, 0); }

    // Counts one occurrence; true when its message goes out.
    bool allow() {
        ++seen_;
        if (seen_ == 1) return true;
        if (period_ == 0) {
            seen_ = 2;  // stays put: nothing more goes out until reset()
            return false;
        }
        if (seen_ == second_ + period_) seen_ = second_;
        return seen_ == second_;
    }
    void reset() { seen_ = 0; }

private:
    Limiter(unsigned second, unsigned period) : second_(second), period_(period) {}
    unsigned second_;
    unsigned period_;
    unsigned seen_ = 0;  // occurrences since the last reset, folded into one period
};

// Where the loop is when a failure comes, and where it goes on afterwards:
// a fresh transport (init, then login), a new login, or the check-ins.
enum class Stage { Transport, Login, CheckIn };

struct LoopState {
    Limiter tcp = Limiter::firstThenEvery(15, 14);             // 1, 15, 29 ...
    Limiter other = Limiter::firstThenEvery(15, 14);           // 1, 15, 29 ...
    Limiter unexpected = Limiter::firstThenEvery(3, 2);        // 1, 3, 5 ...
    Limiter registration = Limiter::once();                    // first per transport
    Limiter loginError = Limiter::once();                      // first per transport
    Limiter checkInSuccess = Limiter::firstThenEvery(31, 29);  // 1, 31, 60, 89 ... per login
    bool sequenceEnded = false;                                // a check-in sequence has ended at least once
    bool heartbeatShort = false;  // the heartbeat file holds "OK" and nothing after it, as last written
};

template <class E>
bool is(const std::exception& e) {
    return dynamic_cast<const E*>(&e) != nullptr;
}

bool anyFailure(const std::exception& /*failure*/) { return true; }

bool isRegistrationSuccess(const std::exception& e) {
    return is<RegistrationException>(e) && std::string(e.what()) == "Success";
}

// How the loop answers one class of failure.
struct FailureRule {
    Stage from;  // applies to failures of this stage and of the stages within it
    bool (*matches)(const std::exception&);
    Limiter LoopState::*limiter;  // nullptr: every occurrence goes to syslog
    unsigned pause;               // seconds
    unsigned pauseOnceASequenceEnded;
    Stage resumeAt;
    const char* syslogText;  // followed by the failure's text (LOG_ERR); nullptr: nothing is logged
    const char* debugText;
    const char* failureClass;  // as kivstatus shows it; nullptr: no failure at all
};

// Tried in order; the first rule that applies and matches is taken. The
// last one matches every failure.
// clang-format off
const FailureRule RULES[] = {
    // applies from    matches                    limiter                   pause later  resumes at
    {Stage::CheckIn,   is<InvalidTokenException>, nullptr,                  60,   60,    Stage::Login,
     "CheckIn Invalid Token : ", "CheckIn Invalid Token : ", "invalid_token"},
    // A registration always ends the login; after a successful one the
    // device logs in at once with its new UUID.
    {Stage::Login,     isRegistrationSuccess,     nullptr,                  0,    0,     Stage::Login,
     nullptr, nullptr, nullptr},
    {Stage::Login,     is<RegistrationException>, &LoopState::registration, 1800, 1800,  Stage::Login,
     "Registration Error Response is : ", "Registration Error Response : ", "registration_refused"},
    {Stage::Login,     is<LoginErrorException>,   &LoopState::loginError,   60,   60,    Stage::Login,
     "Login Error Response is : ", "Login Error Response : ", "login_refused"},
    {Stage::Transport, is<MyExceptionTCP>,        &LoopState::tcp,          15,   60,    Stage::Transport,
     "TCP exception  : ", "TCP exception : ", "transport"},
    {Stage::Transport, is<MyException>,           &LoopState::other,        240,  240,   Stage::Transport,
     "Other Exception  : ", "Other Exception : ", "bad_answer"},
    {Stage::Transport, anyFailure,                &LoopState::unexpected,   6,    6,     Stage::Transport,
     "Unexpected exception occurred : ", "Unexpected exception occurred : ", "unexpected"},
};
// clang-format on

const FailureRule& ruleFor(const std::exception& failure, Stage stage) {
    for (const FailureRule& rule : RULES) {
        if (stage >= rule.from && rule.matches(failure)) return rule;
    }
    return RULES[std::size(RULES) - 1];
}

// Logs the failure as its rule says, waits, and tells where to go on. A
// failure while doing so is handled by the rules of the stage around the
// one the rule belongs to; around the transport there is nothing.
// NOLINTNEXTLINE(misc-no-recursion): at most two levels, transport being the last
Stage recover(const std::exception& failure, Stage stage, LoopState& state, CloudServices& services) {
    const FailureRule& rule = ruleFor(failure, stage);
    try {
        if (rule.syslogText != nullptr) {
            if (rule.limiter == nullptr || (state.*rule.limiter).allow()) {
                seams().syslog(LOG_ERR, rule.syslogText + std::string(failure.what()));
            }
            debugLog(rule.debugText + std::string(failure.what()));
        }
        // Drawn here rather than in pauseFor(): the state names the pause
        // the agent is really in.
        const unsigned wait = spread(state.sequenceEnded ? rule.pauseOnceASequenceEnded : rule.pause);
        if (rule.failureClass != nullptr && services.agentState != nullptr) {
            services.agentState->failed(rule.failureClass, failure.what(), wait, *services.aggregator);
        }
        if (wait > 0) seams().sleep(wait);
    } catch (const std::exception& e) {
        if (rule.from == Stage::Transport) throw;
        return recover(e, static_cast<Stage>(static_cast<int>(rule.from) - 1), state, services);
    }
    return rule.resumeAt;
}

// The file must end up holding exactly "OK", and is written after every
// check-in, so it costs as few system calls as that allows: open, one
// pwrite(), close. Only root can write a file the agent made (0644 in /tmp),
// and the agent always writes the same two bytes, so once one of its writes
// has left the file at "OK" nothing longer can be there at the next one:
// the watchdog only deletes it (the next open creates an empty file), and a
// file some other account planted after that deletion is that account's to
// rewrite at any time, whatever the agent does. What a file holds before the
// loop's first write is unknown (an agent that was killed, an older version,
// anything), so that write truncates; so does the one after a failed write.
// Truncating at every check-in would free and reallocate the file's block
// each time, and learning the size first takes an fstat() per check-in.
// Anyone may create the name in /tmp: a symbolic link planted there must not
// make the agent overwrite the file it points to. The watchdog removes such a
// link, and the next check-in creates the real file.
void writeHeartbeat(const std::string& path, bool& knownShort) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (knownShort ? 0 : O_TRUNC);
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) {
        knownShort = false;
        return;  // the watchdog will notice; nothing else to do
    }
    knownShort = ::pwrite(fd, "OK", 2, 0) == 2;
    ::close(fd);
}

}  // namespace

void runServiceLoop(CloudServices& services, Client& client, const CommandEntry* table, int count,
                    const std::string& heartbeatFile) {
    const Aggregator& device = *services.aggregator;
    const std::string deviceName = device.countryCode + "-" + device.siteCode + "-" + device.devId;
    LoopState state;
    AgentState* const health = services.agentState;
    Stage resumeAt = Stage::Transport;
    for (;;) {
        Stage stage = resumeAt;
        try {
            if (stage == Stage::Transport) {
                client.init();
                state.registration.reset();
                state.loginError.reset();
                stage = Stage::Login;
            }
            seams().syslog(LOG_NOTICE, "Device id " + deviceName + " attempting to login");
            debugLog("Attempting to login");
            services.login();
            seams().syslog(LOG_NOTICE, "Login Successful");
            if (health != nullptr) health->loggedIn(device);
            // Reports that failed before come first: the platform hears of
            // earlier work before it is asked for new work. A failure here
            // is a transport failure like any other.
            services.sendPendingReports();
            state.checkInSuccess.reset();
            stage = Stage::CheckIn;
            for (;;) {  // no pause of its own: the commands set the pace
                services.checkIn(table, count);
                if (state.checkInSuccess.allow()) {
                    seams().syslog(LOG_NOTICE, "Device id " + deviceName + " CheckIn Successful");
                }
                writeHeartbeat(heartbeatFile, state.heartbeatShort);
                if (health != nullptr) health->checkedIn();
            }
        } catch (const std::exception& e) {
            if (stage == Stage::CheckIn) state.sequenceEnded = true;
            resumeAt = recover(e, stage, state, services);
        }
    }
}
