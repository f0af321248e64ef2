// checkin_bench [CHECKINS [ROUNDS]]
//
// CPU time per idle check-in: the agent beside two references, in the same
// run and against the same local keep-alive server, which answers every
// check-in with NoActivity (sleep 0):
//
//   bare        a minimal libcurl client: one easy handle, one connection,
//               the agent's transport options, nothing else per request;
//   conforming  the same client doing, per request, what every check-in of
//               the agent must do when the trace is off: four debug-switch
//               tests (one per trace line of a check-in), the re-read of the
//               settings file for the sleep value, and the heartbeat write.
//
// The conforming reference is the agent's floor: the second ratio says how
// much the agent spends beyond what its behaviour requires, the first what a
// check-in costs beside a client that only fetches. CPU is what counts on a
// router. It is measured per process (user + system of all its threads, the
// kernel's own account at nanosecond resolution) from the server's receipt
// of one request to its receipt of the request CHECKINS later, so start-up,
// login and warm-up stay out.
//
// The three run at the same time, with the server, on one CPU, but take
// turns: the server holds every request of the two whose turn it is not, so
// one works while the others wait, and hands the turn on after CHECKINS
// check-ins (250). A round is one turn of each, in an order that rotates from
// round to round (40 rounds); each round's ratios compare turns a few
// milliseconds apart, so load from elsewhere weighs on all three alike and a
// change of load between rounds cancels out, and the median over many short
// rounds is what counts. The wall-clock rates are printed for information
// only: they follow the load of the machine more than anything the agent
// does.
//
// All three run with the test shim (tools/shim), as every program the
// sandbox starts. Exits 1 when the median of the agent's ratios to the
// conforming reference is over the target.
//
// Runs inside the router sandbox (the agent's paths are fixed):
// `cmake --build . --target bench_checkin`.
#include <curl/curl.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/test_http_server.h"
#include "sandbox/agent_launcher.h"
#include "sandbox/shim.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int WARMUP = 200;
constexpr double TARGET = 1.10;  // agent / conforming reference, median over rounds

const char* const SETTINGS = "/opt/kivclient/etc/settings";
const char* const DEBUG_SWITCH = "/tmp/kivc/debugkivc";
const char* const HEARTBEAT = "/tmp/watcher";

// ---------------------------------------------------------------------------
// The reference clients (checkin_bench --client bare|conforming PORT REQUESTS;
// REQUESTS -1: until stopped)

size_t collect(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// What a conforming agent must do besides the request, written plainly.
struct MandatoryWork {
    bool heartbeatShort = false;

    void debugSwitchTest() const {
        struct stat st {};
        (void)::lstat(DEBUG_SWITCH, &st);
    }

    // The sleep value, read afresh: one open, one read of the small file.
    long sleepSetting() const {
        const int fd = ::open(SETTINGS, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return -1;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        if (n <= 0) return -1;
        buf[n] = '\0';
        const char* const key = "MOD_KIVCLIENT_SLEEP=";
        const char* at = std::strstr(buf, key);
        return at == nullptr ? -1 : std::strtol(at + std::strlen(key), nullptr, 10);
    }

    // Exactly "OK" afterwards; truncated only when that is not known.
    void heartbeat() {
        const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (heartbeatShort ? 0 : O_TRUNC);
        const int fd = ::open(HEARTBEAT, flags, 0644);
        if (fd < 0) return;
        heartbeatShort = ::pwrite(fd, "OK", 2, 0) == 2;
        ::close(fd);
    }
};

int referenceClient(bool conforming, int port, int requests) {
    curl_global_init(CURL_GLOBAL_ALL);
    CURL* h = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) +
                            "/api/devices/checkin?deviceuuid=" + (conforming ? "REF-CONFORMING" : "REF-BARE") +
                            "&token=tok";
    std::string body;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // The agent's transport options, so that the ratios show what the agent
    // adds and not a different use of libcurl.
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE, 1048576L);
    if ((curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_ASYNCHDNS) != 0) {
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    MandatoryWork work;
    for (int i = 0; requests < 0 || i < requests; ++i) {
        body.clear();
        if (conforming) work.debugSwitchTest();  // the request's trace line
        if (curl_easy_perform(h) != CURLE_OK) {
            std::fprintf(stderr, "reference client: request %d failed\n", i);
            return 1;
        }
        if (conforming) {
            work.debugSwitchTest();  // the answer
            work.debugSwitchTest();  // the command's name
            const long seconds = work.sleepSetting();
            work.debugSwitchTest();  // the pause
            if (seconds < 0) {
                std::fprintf(stderr, "reference client: no sleep setting\n");
                return 1;
            }
            work.heartbeat();
        }
    }
    curl_easy_cleanup(h);
    return 0;
}

// ---------------------------------------------------------------------------
// The bench

// User + system time of every thread of `pid`, living or ended, in seconds.
double processCpuSeconds(pid_t pid) {
    clockid_t clock{};
    timespec ts{};
    if (pid <= 0 || ::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return -1;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

enum Subject { BARE, CONFORMING, AGENT, SUBJECTS };
const char* const NAMES[SUBJECTS] = {"bare", "conforming", "agent"};

struct Turn {
    Subject subject;
    double cpuMicros = 0;  // per check-in
    double perSecond = 0;  // wall clock
};

// Decides which subject's check-ins are answered, and measures each turn.
// Called on the server's connection threads, one per subject.
class Turns {
public:
    Turns(int checkins, int rounds) : checkins_(checkins) {
        for (int r = 0; r < rounds; ++r) {
            for (int i = 0; i < SUBJECTS; ++i) turns_.push_back({static_cast<Subject>((i + r) % SUBJECTS)});
        }
    }

    void setPid(Subject s, pid_t pid) {
        const std::lock_guard<std::mutex> lock(mutex_);
        pid_[s] = pid;
        changed_.notify_all();
    }

    // A check-in of `s` has arrived; returns when it may be answered. While
    // it waits here, `s` waits for the answer and uses no CPU.
    void arrived(Subject s) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (warmup_[s] < WARMUP) {  // all three at once, as they start
            ++warmup_[s];
            return;
        }
        changed_.wait(lock, [&] { return finished() || (allStarted() && turns_[next_].subject == s); });
        if (finished()) return;
        if (count_ == 0) {
            cpuStart_ = processCpuSeconds(pid_[s]);
            wallStart_ = Clock::now();
        }
        if (count_++ < checkins_) return;
        // CHECKINS whole check-ins since the turn's first arrival.
        const double cpu = processCpuSeconds(pid_[s]) - cpuStart_;
        const double wall = std::chrono::duration<double>(Clock::now() - wallStart_).count();
        turns_[next_].cpuMicros = cpuStart_ < 0 || cpu < 0 ? -1 : cpu * 1e6 / checkins_;
        turns_[next_].perSecond = checkins_ / wall;
        ++next_;
        count_ = 0;
        changed_.notify_all();
        arrivedLocked(s, lock);  // this request opens the subject's next turn
    }

    bool waitUntilFinished(std::chrono::seconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return finished(); });
    }
    void abandon() {
        const std::lock_guard<std::mutex> lock(mutex_);
        next_ = turns_.size();
        changed_.notify_all();
    }
    std::string progress() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return std::to_string(next_) + " of " + std::to_string(turns_.size()) + " turns";
    }
    std::vector<Turn> results() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return turns_;
    }

private:
    bool finished() const { return next_ >= turns_.size(); }
    bool allStarted() const { return pid_[BARE] > 0 && pid_[CONFORMING] > 0 && pid_[AGENT] > 0; }
    void arrivedLocked(Subject s, std::unique_lock<std::mutex>& lock) {
        changed_.wait(lock, [&] { return finished() || turns_[next_].subject == s; });
        if (finished()) return;
        cpuStart_ = processCpuSeconds(pid_[s]);
        wallStart_ = Clock::now();
        count_ = 1;
    }

    const int checkins_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Turn> turns_;
    size_t next_ = 0;  // the turn going on
    int count_ = 0;    // its check-ins that have arrived
    double cpuStart_ = 0;
    Clock::time_point wallStart_;
    pid_t pid_[SUBJECTS] = {0, 0, 0};
    int warmup_[SUBJECTS] = {0, 0, 0};
};

// Everything the bench starts runs on one CPU, the first it may use: a
// check-in then hands over between client and server the same way for all
// three (on two CPUs one turn would wake the other CPU at every request and
// the next would not, and the CPU time per check-in follows that more than
// the client's own work), and a router has few cores anyway.
int pinToOneCpu() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (!CPU_ISSET(c, &allowed)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(c, &one);
        return ::sched_setaffinity(0, sizeof one, &one) == 0 ? c : -1;
    }
    return -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void printSpread(const std::string& what, const std::vector<double>& v) {
    std::printf("  %-28s min %7.3f  median %7.3f  max %7.3f\n", what.c_str(), *std::min_element(v.begin(), v.end()),
                median(v), *std::max_element(v.begin(), v.end()));
}

Subject subjectOf(const std::string& target) {
    if (target.find("deviceuuid=REF-BARE") != std::string::npos) return BARE;
    if (target.find("deviceuuid=REF-CONFORMING") != std::string::npos) return CONFORMING;
    return AGENT;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--client") {
        return referenceClient(std::string(argv[2]) == "conforming", std::atoi(argv[3]), std::atoi(argv[4]));
    }
    if (!sandbox::inside()) {
        std::fprintf(stderr, "usage (inside run-in-sandbox.sh): %s [CHECKINS [ROUNDS]]\n", argv[0]);
        return 2;
    }
    const int checkins = argc > 1 ? std::max(1, std::atoi(argv[1])) : 250;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 40;
    const int pinnedCpu = pinToOneCpu();
    sandbox::resetRouter();

    Turns turns(checkins, rounds);
    testnet::HttpServer server([&](testnet::Exchange& ex) {
        ex.readWholeBody();
        const std::string& target = ex.target();
        if (target.rfind("/api/devices/login", 0) == 0) {
            ex.respond(200, R"({"ResponseMessage":"Success","AuthenticationToken":"tok"})");
        } else if (target.rfind("/api/devices/checkin", 0) == 0) {
            turns.arrived(subjectOf(target));
            ex.respond(200, "\"NoActivity\"");
        } else {
            ex.respond(404, "{}");
        }
    });

    // The agent's syslog lines are read as a syslog daemon would; unread,
    // they would block it.
    sandbox::SyslogSink syslog;
    std::atomic<bool> draining{true};
    std::thread drain([&] {
        while (draining)
            syslog.waitFor([](const sandbox::SyslogRecord&) { return false; }, std::chrono::milliseconds(50));
    });

    sandbox::AgentLayout layout = sandbox::registeredDevice("U1");
    layout.port = std::to_string(server.port());
    layout.sleep = "0";
    sandbox::installAgent(layout);
    const sandbox::Shim shim;
    std::unique_ptr<sandbox::Process> processes[SUBJECTS];
    for (const Subject s : {BARE, CONFORMING}) {
        // Ends when it is stopped.
        processes[s] = std::make_unique<sandbox::Process>(
            std::vector<std::string>{argv[0], "--client", NAMES[s], std::to_string(server.port()), "-1"},
            shim.environment());
        turns.setPid(s, processes[s]->pid());
    }
    sandbox::AgentStart how;
    how.shim = shim;
    processes[AGENT] = sandbox::startAgent(how);
    turns.setPid(AGENT, processes[AGENT]->pid());

    const bool finished = turns.waitUntilFinished(std::chrono::seconds(600));
    if (!finished) {
        std::fprintf(stderr, "checkin_bench: stuck after %s\n", turns.progress().c_str());
        turns.abandon();
    }
    for (auto& p : processes) p->stop();
    draining = false;
    drain.join();
    if (!finished) return 1;

    std::printf(
        "CPU per idle check-in (us), turns of %d check-ins after %d warm-up, all on CPU %d; check-ins per "
        "second for information\n",
        checkins, WARMUP, pinnedCpu);
    std::printf("%-6s %10s %10s %10s   %11s %11s   %s\n", "round", "bare", "conforming", "agent", "agent/bare",
                "agent/conf", "rate bare/conforming/agent");
    const std::vector<Turn> all = turns.results();
    std::vector<double> cpu[SUBJECTS];
    std::vector<double> toBare;
    std::vector<double> toConforming;
    for (int r = 0; r < rounds; ++r) {
        Turn t[SUBJECTS];
        for (int i = 0; i < SUBJECTS; ++i) t[all[r * SUBJECTS + i].subject] = all[r * SUBJECTS + i];
        for (int i = 0; i < SUBJECTS; ++i) {
            if (t[i].cpuMicros <= 0) {
                std::fprintf(stderr, "checkin_bench: no CPU time for %s in round %d\n", NAMES[i], r + 1);
                return 1;
            }
            cpu[i].push_back(t[i].cpuMicros);
        }
        toBare.push_back(t[AGENT].cpuMicros / t[BARE].cpuMicros);
        toConforming.push_back(t[AGENT].cpuMicros / t[CONFORMING].cpuMicros);
        std::printf("%-6d %10.2f %10.2f %10.2f   %11.3f %11.3f   %.0f/%.0f/%.0f\n", r + 1, t[BARE].cpuMicros,
                    t[CONFORMING].cpuMicros, t[AGENT].cpuMicros, toBare.back(), toConforming.back(), t[BARE].perSecond,
                    t[CONFORMING].perSecond, t[AGENT].perSecond);
    }
    std::printf("over %d rounds:\n", rounds);
    for (int i = 0; i < SUBJECTS; ++i) printSpread(std::string("CPU us, ") + NAMES[i], cpu[i]);
    printSpread("agent / bare", toBare);
    printSpread("agent / conforming", toConforming);
    const double result = median(toConforming);
    std::printf("agent / conforming reference, median %.3f: target <= %.2f: %s\n", result, TARGET,
                result <= TARGET ? "PASS" : "FAIL");
    return result <= TARGET ? 0 : 1;
}
