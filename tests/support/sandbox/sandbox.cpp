/*
 * Filesystem, syslog and process helpers for sandbox tests. The file helpers create parent
 * directories, read and write whole files and remove trees; resetRouter uses them to wipe router
 * state while keeping the trees named in KIV_SANDBOX_KEEP. SyslogSink owns the datagram socket
 * bound at /dev/log, parses each datagram into a SyslogRecord and sends itself a marker datagram
 * to learn when everything sent earlier has been read. Process forks and execs a program in its
 * own process group with output sent to files, and reaps it when it finishes or is destroyed.
 */
#include "sandbox/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace sandbox {

bool inside() {
    const char* v = std::getenv("KIV_SANDBOX");
    return v != nullptr && std::string(v) == "1";
}

namespace {

// Reads errno when it throws, so it must be called right after the failing system call.
void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// KIV_SANDBOX_KEEP holds whitespace-separated paths; unset gives an empty list.
std::vector<std::string> keptPaths() {
    std::vector<std::string> keep;
    const char* v = std::getenv("KIV_SANDBOX_KEEP");
    std::istringstream in(v != nullptr ? v : "");
    std::string p;
    while (in >> p) keep.push_back(p);
    return keep;
}

// Removes the entries of `dir` but those leading to a kept tree.
void emptyDir(const std::string& dir, const std::vector<std::string>& keep) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    // Names are collected and the directory closed before anything is removed, so readdir never
    // walks a directory that is changing under it.
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    for (const auto& n : names) {
        const std::string path = dir + "/" + n;
        bool kept = false;
        for (const auto& k : keep) {
            // A path is kept when a keep entry equals it or lies below it. With keep
            // "/tmp/build/bin", "/tmp/build" is not exact and is emptied recursively, its "bin"
            // entry is left whole and its siblings are removed.
            if (k == path || k.rfind(path + "/", 0) == 0) kept = true;
        }
        if (kept) {
            bool exact = false;
            for (const auto& k : keep) exact = exact || k == path;
            if (!exact) emptyDir(path, keep);
            continue;
        }
        removeAll(path);
    }
}

}  // namespace

void writeFile(const std::string& path, const std::string& content, mode_t mode) {
    const auto slash = path.find_last_of('/');
    // slash > 0 skips a file directly under "/", whose parent would be the empty string.
    if (slash != std::string::npos && slash > 0) makeDirs(path.substr(0, slash));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) fail("cannot write " + path);
    out << content;
    // chmod after closing sets the mode exactly, whatever umask applied on creation and whatever
    // mode an existing file had.
    out.close();
    ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file reads as an empty string, just like an empty file.
    if (!in) return std::string();
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling symlink still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

void removeAll(const std::string& path) {
    struct stat st {};
    // lstat keeps a symlink to a directory from being followed: the link itself is unlinked and
    // its target left alone.
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        emptyDir(path, {});
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

void makeDirs(const std::string& path, mode_t mode) {
    std::string cur;
    std::istringstream in(path);
    std::string part;
    // Empty parts from a leading or doubled slash are skipped; "/a/b" creates "/a" and then
    // "/a/b", and parts that already exist are accepted.
    while (std::getline(in, part, '/')) {
        if (part.empty()) {
            if (cur.empty()) cur = "";
            continue;
        }
        cur += "/" + part;
        if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) fail("cannot create " + cur);
    }
}

// The whole file passes through memory; a missing source gives an empty target.
void installFile(const std::string& from, const std::string& to, mode_t mode) { writeFile(to, readFile(from), mode); }

// Each call appends a line such as "/usr/sbin/tool -x y", arguments separated by single spaces, so
// an argument containing a space cannot be told apart from two.
void installFakeTool(const std::string& path, const std::string& recordFile, const std::string& body) {
    writeFile(path,
              "#!/bin/sh\n"
              "printf '%s' \"$0\" >> '" +
                  recordFile +
                  "'\n"
                  "for a in \"$@\"; do printf ' %s' \"$a\" >> '" +
                  recordFile +
                  "'; done\n"
                  "printf '\\n' >> '" +
                  recordFile + "'\n" + body + "\n",
              0755);
}

std::string packTree(const std::string& root, const std::string& archive) {
    // "-C root ." stores entries relative to root as "./..."; an archive inside root would be
    // packed into itself.
    const auto r = run({"/usr/bin/tar", "-czf", archive, "-C", root, "."});
    if (r.status != 0) throw std::runtime_error("tar: " + r.err);
    return readFile(archive);
}

void resetRouter() {
    // Refuses to run outside the sandbox, where emptying /opt and /tmp would hit the host.
    if (!inside()) throw std::runtime_error("resetRouter outside the sandbox");
    const auto keep = keptPaths();
    emptyDir("/opt", keep);
    emptyDir("/tmp", keep);
    removeAll("/var/data");
    removeAll("/var/log/messages");
    removeAll("/var/wifi");
    removeAll("/etc/version");
}

// ---- syslog ------------------------------------------------------------

namespace {

// "<27>Jan  1 00:00:00 kivclient[42]: hello" gives priority 27, tag "kivclient", pid 42 and
// message "hello"; a line without ": " after the timestamp keeps an empty tag and all of the rest
// as message.
SyslogRecord parseRecord(const std::string& raw) {
    SyslogRecord r;
    r.raw = raw;
    std::string rest = raw;
    if (!rest.empty() && rest[0] == '<') {
        const auto close = rest.find('>');
        if (close != std::string::npos) {
            r.priority = std::atoi(rest.substr(1, close - 1).c_str());
            rest = rest.substr(close + 1);
        }
    }
    // "Mmm dd hh:mm:ss " is 16 characters.
    if (rest.size() >= 16) rest = rest.substr(16);
    const auto colon = rest.find(": ");
    if (colon != std::string::npos) {
        std::string tag = rest.substr(0, colon);
        const auto bracket = tag.find('[');
        if (bracket != std::string::npos) {
            r.pid = std::atoi(tag.substr(bracket + 1).c_str());
            tag = tag.substr(0, bracket);
        }
        r.tag = tag;
        r.message = rest.substr(colon + 2);
    } else {
        r.message = rest;
    }
    return r;
}

const char* const MARKER = "<0>kiv-sandbox-marker";

}  // namespace

// Any earlier /dev/log is removed, else bind fails on the existing path; chmod 0666 lets programs
// of every user send, and the requested buffer size may be adjusted by the kernel.
int bindDevLog(int bufferBytes) {
    ::unlink("/dev/log");
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind /dev/log");
    ::chmod("/dev/log", 0666);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    return fd;
}

// Asks for a 4 MiB receive buffer.
SyslogSink::SyslogSink() : fd_(bindDevLog(4 << 20)) {}

// Removing the socket file lets the next sink bind /dev/log again.
SyslogSink::~SyslogSink() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink("/dev/log");
}

// Reads datagrams until the marker arrives or poll waits timeoutMs with nothing new; a negative
// timeout blocks only for the first datagram, after which the clamp to zero makes later polls
// return at once.
void SyslogSink::pump(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, timeoutMs) > 0) {
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) break;
        std::string raw(buf, static_cast<size_t>(n));
        while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\0')) raw.pop_back();
        // Datagrams on a Unix socket arrive in order, so the marker means all earlier lines have
        // been read; later ones stay queued.
        if (raw == MARKER) return;
        records_.push_back(parseRecord(raw));
        timeoutMs = timeoutMs > 0 ? timeoutMs : 0;
    }
}

const std::vector<SyslogRecord>& SyslogSink::records() {
    // Sends the marker to its own socket and pumps up to it, waiting at most 2 s for each
    // datagram.
    const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    ::sendto(s, MARKER, std::strlen(MARKER), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(s);
    pump(2000);
    return records_;
}

std::vector<std::string> SyslogSink::messages() {
    std::vector<std::string> out;
    for (const auto& r : records()) out.push_back(r.message);
    return out;
}

// Records from earlier calls are matched too; new datagrams are read in slices of at most 100 ms
// so the deadline is checked, and marker datagrams are dropped.
bool SyslogSink::waitFor(const std::function<bool(const SyslogRecord&)>& match, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (const auto& r : records_) {
            if (match(r)) return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100))) > 0) {
            char buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                std::string raw(buf, static_cast<size_t>(n));
                while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\0')) raw.pop_back();
                if (raw != MARKER) records_.push_back(parseRecord(raw));
            }
        }
    }
}

bool SyslogSink::waitForMessage(const std::string& message, std::chrono::milliseconds timeout) {
    return waitFor([&](const SyslogRecord& r) { return r.message == message; }, timeout);
}

bool SyslogSink::readUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // A predicate that never matches turns waitFor into a 10 ms read slice: the socket keeps
        // draining so writers do not block, and condition is rechecked after each slice.
        waitFor([](const SyslogRecord&) { return false; }, std::chrono::milliseconds(10));
    }
    return true;
}

// Draining first makes lines already sent vanish now instead of showing up in a later records()
// call.
void SyslogSink::clear() {
    records();
    records_.clear();
}

// ---- debug traces ------------------------------------------------------

bool hasDebugHead(const std::string& line) {
    // A head such as "Mon Jan  2 03:04:05 2006 : " is 27 characters: 24 of ctime text and " : ".
    static const std::regex head(
        "^(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
        "[ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4} : ");
    return line.size() >= 27 && std::regex_search(line.substr(0, 27), head);
}

std::vector<std::string> debugMessages(const std::string& trace) {
    std::vector<std::string> out;
    std::istringstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
        // A headless line at the very start becomes a message of its own; any later headless line
        // is joined to the message before it with a newline.
        if (hasDebugHead(line) || out.empty()) {
            out.push_back(hasDebugHead(line) ? line.substr(27) : line);
        } else {
            out.back() += "\n" + line;
        }
    }
    return out;
}

// ---- child processes ---------------------------------------------------

namespace {
// Numbers the output directories of the Process objects made by this test process.
int counter = 0;
}

Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extraEnv) {
    // Inside the sandbox output goes under /run, which resetRouter leaves alone; outside it goes
    // under /tmp.
    const std::string base = "/run/ksb-proc-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    const std::string dir =
        inside() ? base : "/tmp/kiv-proc-" + std::to_string(::getpid()) + "-" + std::to_string(counter);
    makeDirs(dir);
    outPath_ = dir + "/out";
    errPath_ = dir + "/err";
    std::vector<std::string> args = argv;
    std::vector<char*> cargv;
    // cargv points into args, which lives until after the fork.
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env;
    // Inherited variables named in extraEnv are dropped, so the new value replaces them instead of
    // appearing twice.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string kv = *e;
        const std::string key = kv.substr(0, kv.find('='));
        if (extraEnv.count(key) == 0) env.push_back(kv);
    }
    for (const auto& [k, v] : extraEnv) env.push_back(k + "=" + v);
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    // O_CLOEXEC keeps these descriptors from other children; dup2 onto 0, 1 and 2 clears the flag
    // on the copies, so the program keeps only those.
    const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ < 0) fail("fork");
    // In the child: setpgid makes a group whose id is the child's pid, so kill(-pid) also reaches
    // programs it starts. execve takes argv[0] as a path without PATH search; on failure
    // _exit(127) leaves exit status 127 without running the parent's exit handlers.
    if (pid_ == 0) {
        ::setpgid(0, 0);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(cargv[0], cargv.data(), cenv.data());
        ::_exit(127);
    }
    ::close(in);
    ::close(out);
    ::close(err);
}

Process::~Process() {
    // Kills the group, then the process itself in case it changed group, and reaps it so no zombie
    // remains.
    if (!reaped_ && pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool Process::running() {
    if (reaped_) return false;
    int st = 0;
    // Once waitpid returns the child, its status is kept and running() stops calling waitpid.
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        status_ = st;
        return false;
    }
    return true;
}

// Polls every 5 ms; at the deadline the group is killed, status becomes -1 and timedOut is set.
// Output is read from the files only after the end.
RunResult Process::finish(std::chrono::milliseconds timeout) {
    RunResult result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
            reaped_ = true;
            result.timedOut = true;
            status_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.status = status_;
    result.out = readFile(outPath_);
    result.err = readFile(errPath_);
    return result;
}

RunResult Process::stop(int signal, std::chrono::milliseconds timeout) {
    // The signal, SIGTERM by default, goes to the main process only, not its group.
    if (!reaped_) ::kill(pid_, signal);
    return finish(timeout);
}

RunResult Process::wait(std::chrono::milliseconds timeout) { return finish(timeout); }

// Reads whatever the program has written so far, possibly ending in a partial line.
std::string Process::outputSoFar() const { return readFile(outPath_); }

RunResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extraEnv,
              std::chrono::milliseconds timeout) {
    // wait() reaps the program, so the destructor at return kills nothing.
    Process p(argv, extraEnv);
    return p.wait(timeout);
}

// The condition is checked before the deadline, so one already true returns true even with a zero
// time-out; after the deadline it is not checked again.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace sandbox
