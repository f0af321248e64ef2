// Many real agents side by side in the router sandbox. The agent's paths are
// fixed (/var/data/kivc, /opt/kivclient/etc, /tmp), so each one runs in a
// mount namespace of its own in which its private directories are bound over
// those paths; everything else (the program, the network, /dev/log) is
// shared. Every agent waits at a gate between its setup and its start, so
// that all of them can start at the same moment, as routers do after a power
// cut.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fleet {

// One agent's identity and settings.
struct AgentConfig {
    std::string devId;
    std::string uuid;
    std::string password;
    // MOD_KIVCLIENT_<KEY>=value lines of /opt/kivclient/etc/settings, in order.
    std::vector<std::pair<std::string, std::string>> settings;
};

class AgentFleet {
public:
    // root: a directory for the agents' private trees (emptied first).
    // shim: the test shim's environment (sandbox::Shim), which every agent
    // gets besides PATH.
    AgentFleet(std::string root, std::map<std::string, std::string> shim);
    ~AgentFleet();
    AgentFleet(const AgentFleet&) = delete;
    AgentFleet& operator=(const AgentFleet&) = delete;

    // Writes the shared router layout once: the program under /opt/kivclient,
    // the version files and the mount points.
    static void installShared(const std::string& agentBinary);

    // Writes each agent's private files and starts it up to the gate.
    void launch(const std::vector<AgentConfig>& agents);
    // Opens the gate: every agent starts now.
    void release();
    // Ends every agent (SIGTERM, then SIGKILL) and reaps them.
    void stop();

    size_t size() const { return pids_.size(); }
    // How many agents are still running.
    size_t running();
    // CPU time (user and system) the agents have used so far, in seconds.
    double cpuSeconds() const;
    // Resident memory of all agents together, in KiB.
    long residentKiB() const;

private:
    std::string root_;
    std::map<std::string, std::string> shim_;
    std::vector<pid_t> pids_;
    int gate_ = -1;  // write end; closing it starts every agent
};

// CPU time (user and system, every thread) of a process so far, in seconds,
// in clock ticks: fine for a busy process over a long time.
double processCpuSeconds(pid_t pid);
// CPU time of a process's threads so far, in seconds, to the nanosecond: for
// many processes that run briefly, whose clock ticks would round to nothing.
double preciseCpuSeconds(pid_t pid);

// Reads what the agents send to syslog, as the router's syslog daemon would
// (unread, the datagrams would fill the socket and block the agents), and
// counts the messages at priority err by text.
class SyslogCounter {
public:
    SyslogCounter();
    ~SyslogCounter();
    SyslogCounter(const SyslogCounter&) = delete;
    SyslogCounter& operator=(const SyslogCounter&) = delete;

    // Messages at err received since the last call, by text (digits dropped), and their total.
    std::map<std::string, long> takeErrors();
    long takeLines();

private:
    void drain();
    int fd_ = -1;
    std::atomic<bool> running_{true};
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, long> errors_;
    long lines_ = 0;
};

}  // namespace fleet
