/*
 * Starts a fleet of agent processes. Each runs in its own mount namespace, with a private
 * identity, settings and tmp directory bind-mounted over the shared paths. Each waits at a pipe
 * gate until release() lets them all exec together. stop() sends SIGTERM and reaps, using SIGKILL
 * after five seconds. running(), cpuSeconds() and residentKiB() read /proc for the pids that
 * launch() recorded. SyslogCounter listens on /dev/log on its own thread and counts lines and
 * error texts.
 */
#include "agent_fleet.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sandbox/agent_launcher.h"
#include "sandbox/sandbox.h"

namespace fleet {

namespace {

const char* const IDENTITY_DIR = "/var/data/kivc";
const char* const SETTINGS_DIR = "/opt/kivclient/etc";
const char* const TMP_DIR = "/tmp";
constexpr size_t MAX_ERROR_TEXTS = 40;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Everything one child needs after fork(), made before it: between fork and
// exec in a process with threads only plain system calls are safe.
struct ChildPlan {
    std::string identity, settings, tmp;
    std::vector<std::string> env;
    std::vector<char*> envp;
    char* argv[2] = {const_cast<char*>(sandbox::AGENT.c_str()), nullptr};
};

// Runs in the forked child and never returns: each failed step exits with its own status, 120 to
// 124 for the namespace and mounts, 127 when execve fails.
[[noreturn]] void runChild(const ChildPlan& plan, int gateRead, int gateWrite, int devNull) {
    ::close(gateWrite);
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(120);
    // Makes every mount private first, so the three bind mounts below stay in this child's
    // namespace and never reach the parent's.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(121);
    if (::mount(plan.identity.c_str(), IDENTITY_DIR, nullptr, MS_BIND, nullptr) != 0) ::_exit(122);
    if (::mount(plan.settings.c_str(), SETTINGS_DIR, nullptr, MS_BIND, nullptr) != 0) ::_exit(123);
    if (::mount(plan.tmp.c_str(), TMP_DIR, nullptr, MS_BIND, nullptr) != 0) ::_exit(124);
    ::dup2(devNull, 0);
    ::dup2(devNull, 1);
    ::dup2(devNull, 2);
    // Blocks until every write end of the gate is closed: read then returns 0 at end of file, and
    // only EINTR makes it read again.
    char c = 0;
    while (::read(gateRead, &c, 1) < 0 && errno == EINTR) {
    }
    ::close(gateRead);
    ::execve(sandbox::AGENT.c_str(), plan.argv, plan.envp.data());
    ::_exit(127);
}

std::string settingsText(const std::vector<std::pair<std::string, std::string>>& settings) {
    std::string out;
    for (const auto& [key, value] : settings) out += "MOD_KIVCLIENT_" + key + "=" + value + "\n";
    return out;
}

// The number after "field:" in /proc/PID/status, e.g. "VmRSS:  2048 kB" gives 2048; 0 when the
// field or the process is gone.
long statusKiB(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    }
    return 0;
}

}  // namespace

double processCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name in parentheses may itself hold blanks or ')', so fields are counted from the last
    // ')'; close + 2 is where the state field starts.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    // Ticks to seconds: 250 user plus 50 system ticks at 100 per second make 3.0.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Sums each thread's first schedstat field, nanoseconds run on a CPU, skipping . and ..;
// 1500000000 ns gives 1.5, a vanished process 0.
double preciseCpuSeconds(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return 0;
    double total = 0;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(tasks + "/" + e->d_name + "/schedstat");
        double ns = 0;
        if (in >> ns) total += ns / 1e9;
    }
    ::closedir(dir);
    return total;
}

AgentFleet::AgentFleet(std::string root, std::map<std::string, std::string> shim)
    : root_(std::move(root)), shim_(std::move(shim)) {}

AgentFleet::~AgentFleet() { stop(); }

// launch() reads settings.kivcsys and version from the shared settings directory, which must
// already hold them when it runs.
void AgentFleet::installShared(const std::string& agentBinary) {
    sandbox::AgentLayout layout;
    layout.program = agentBinary;
    sandbox::installAgent(layout);
    sandbox::makeDirs(TMP_DIR);
}

// Wipes root_ and gives each agent root_/devId with kivc, etc and tmp, all written before the
// first fork.
void AgentFleet::launch(const std::vector<AgentConfig>& agents) {
    sandbox::removeAll(root_);
    sandbox::makeDirs(root_);
    const std::string kivcsys = sandbox::readFile(std::string(SETTINGS_DIR) + "/settings.kivcsys");
    const std::string version = sandbox::readFile(std::string(SETTINGS_DIR) + "/version");
    std::vector<ChildPlan> plans(agents.size());
    for (size_t i = 0; i < agents.size(); ++i) {
        const AgentConfig& a = agents[i];
        ChildPlan& p = plans[i];
        const std::string dir = root_ + "/" + a.devId;
        p.identity = dir + "/kivc";
        p.settings = dir + "/etc";
        p.tmp = dir + "/tmp";
        sandbox::writeFile(p.identity + "/settings.kivcManuf",
                           "MOD_KIVCLIENT_COUNTRYCODE=GB\nMOD_KIVCLIENT_SITECODE=FLT\nMOD_KIVCLIENT_DEVID=" + a.devId +
                               "\nMOD_KIVCLIENT_MACADDRESS=00:11:22:33:44:55\n");
        sandbox::writeFile(p.identity + "/settings.kivcGen",
                           "MOD_KIVCLIENT_PASSWORD=" + a.password + "\nMOD_KIVCLIENT_UUID=" + a.uuid + "\n", 0600);
        sandbox::writeFile(p.settings + "/settings", settingsText(a.settings));
        sandbox::writeFile(p.settings + "/settings.kivcsys", kivcsys);
        sandbox::writeFile(p.settings + "/version", version);
        // Then opened to all with the sticky bit (01777), as /tmp is, since it replaces /tmp
        // inside the child.
        sandbox::makeDirs(p.tmp);
        ::chmod(p.tmp.c_str(), 01777);
        p.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
        for (const auto& [name, value] : shim_) p.env.push_back(name + "=" + value);
        for (auto& e : p.env) p.envp.push_back(e.data());
        p.envp.push_back(nullptr);
    }

    // O_CLOEXEC keeps both ends out of the agents once they exec; the parent keeps only the write
    // end as gate_.
    int gate[2];
    if (::pipe2(gate, O_CLOEXEC) != 0) fail("pipe");
    // Set before any fork, so if a fork fails part-way, stop() can still release and reap the
    // children already started.
    gate_ = gate[1];
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) fail("open /dev/null");
    for (const auto& plan : plans) {
        const pid_t pid = ::fork();
        if (pid < 0) fail("fork");
        if (pid == 0) runChild(plan, gate[0], gate[1], devNull);
        pids_.push_back(pid);
    }
    ::close(gate[0]);
    ::close(devNull);
}

void AgentFleet::release() {
    // Closing the last write end lets every child waiting at the gate exec; a second call does
    // nothing.
    if (gate_ >= 0) ::close(gate_);
    gate_ = -1;
}

void AgentFleet::stop() {
    release();  // agents still at the gate start and end at once
    // SIGTERM to all first, then WNOHANG polls every 20 ms for up to five seconds before SIGKILL
    // and a blocking wait.
    for (pid_t pid : pids_) ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<pid_t> left = pids_;
    while (!left.empty()) {
        std::vector<pid_t> still;
        for (pid_t pid : left) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == 0) still.push_back(pid);
        }
        left.swap(still);
        if (left.empty()) break;
        if (std::chrono::steady_clock::now() > deadline) {
            for (pid_t pid : left) ::kill(pid, SIGKILL);
            for (pid_t pid : left) ::waitpid(pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pids_.clear();
}

size_t AgentFleet::running() {
    size_t n = 0;
    for (pid_t pid : pids_) {
        // An agent that ended is a zombie until stop() reaps it.
        const std::string state = sandbox::readFile("/proc/" + std::to_string(pid) + "/stat");
        const auto close = state.rfind(')');
        // Counts processes whose state is not Z; an unreadable stat (an empty string) counts as
        // not running.
        if (close != std::string::npos && close + 2 < state.size() && state[close + 2] != 'Z') ++n;
    }
    return n;
}

double AgentFleet::cpuSeconds() const {
    double total = 0;
    for (pid_t pid : pids_) total += preciseCpuSeconds(pid);
    return total;
}

long AgentFleet::residentKiB() const {
    long total = 0;
    for (pid_t pid : pids_) total += statusKiB(pid, "VmRSS");
    return total;
}

SyslogCounter::SyslogCounter() : fd_(sandbox::bindDevLog(8 << 20)) {
    thread_ = std::thread([this] { drain(); });
}

SyslogCounter::~SyslogCounter() {
    // The thread sees this within one 100 ms poll timeout; the join must come before close, since
    // its poll and recv still use fd_.
    running_ = false;
    thread_.join();
    ::close(fd_);
    ::unlink("/dev/log");
}

void SyslogCounter::drain() {
    // An error line starts with its priority, "<N>" for DAEMON_ERR; only those are grouped by
    // text, but every line counts in lines_.
    const std::string errHead = "<" + std::to_string(sandbox::DAEMON_ERR) + ">";
    char buf[2048];
    while (running_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd_, buf, sizeof buf - 1, 0);
        if (n <= 0) continue;
        const std::string raw(buf, static_cast<size_t>(n));
        // "<PRI>Mmm dd hh:mm:ss kivclient[pid]: message"
        const bool err = raw.rfind(errHead, 0) == 0;
        std::lock_guard<std::mutex> lock(mutex_);
        ++lines_;
        if (!err) continue;
        const auto colon = raw.find("]: ");
        std::string text = colon == std::string::npos ? raw : raw.substr(colon + 3);
        // Digits are dropped so texts differing only in numbers share one entry: "retry 3" and
        // "retry 4" both become "retry ".
        std::string plain;
        for (char ch : text) {
            if (!std::isdigit(static_cast<unsigned char>(ch))) plain += ch;
        }
        // After 40 distinct texts a new one goes to "(other)", so the map holds at most 41
        // entries.
        if (errors_.size() >= MAX_ERROR_TEXTS && errors_.count(plain) == 0) plain = "(other)";
        ++errors_[plain];
    }
}

std::map<std::string, long> SyslogCounter::takeErrors() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, long> out;
    // Swapping hands over the counts and leaves the map empty, so each call returns what came
    // since the last.
    out.swap(errors_);
    return out;
}

long SyslogCounter::takeLines() {
    std::lock_guard<std::mutex> lock(mutex_);
    const long n = lines_;
    lines_ = 0;
    return n;
}

}  // namespace fleet
