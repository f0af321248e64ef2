// The agent's state file: what the agent keeps of its own health for whoever
// stands at the router (kivstatus --status agent). The agent writes it and
// kivstatus reads it, both with SettingsStore; the names they share are here.
#pragma once

#include <cstddef>
#include <optional>

// In /tmp, which is RAM on the router: during a platform outage the file
// changes with every failure (every 15 to 60 s), too often for the flash
// under /var/data. The name is the agent's own: a save replaces whatever
// stands there by renaming an exclusively created temporary file over it
// (root may do that in sticky /tmp), so nothing another account planted at
// the name is ever followed. Readers trust only a regular file of root's.
inline constexpr const char* AGENT_STATE_PATH = "/tmp/kivclient.state";
// The heartbeat, rewritten after every successful check-in: its modification
// time is the time of the last one.
inline constexpr const char* HEARTBEAT_PATH = "/tmp/watcher";
// The installed agent's version, one line.
inline constexpr const char* AGENT_VERSION_PATH = "/opt/kivclient/etc/version";
// The agent's program name as the kernel knows it (/proc/PID/comm).
inline constexpr const char* AGENT_PROGRAM_NAME = "kivclient";

// Free texts (failure messages, command outcomes; the platform's own words
// among them) go into the file cut to this many bytes, on one line.
constexpr std::size_t MAX_STATE_TEXT = 200;
// More than this is no state file of the agent's.
constexpr std::size_t MAX_STATE_FILE = 4096;

// The keys. Times are whole seconds since the epoch; flags "true" or "false";
// an empty value is "none".
namespace statekey {
inline constexpr const char* PLATFORM = "platform";            // conntype://host:port
inline constexpr const char* REGISTERED = "registered";        // the device has its UUID
inline constexpr const char* PID = "pid";                      // the agent's process ...
inline constexpr const char* PID_START = "pid_start";          // ... and its start (processStartTime)
inline constexpr const char* LAST_LOGIN = "last_login";        // the last successful login
inline constexpr const char* FAILURE_CLASS = "failure_class";  // the current failure, none after a check-in
inline constexpr const char* FAILURE_MESSAGE = "failure_message";
inline constexpr const char* FAILURES = "failures";        // failures since the last successful check-in
inline constexpr const char* PAUSE = "pause";              // seconds of the pause after the failure ...
inline constexpr const char* PAUSE_UNTIL = "pause_until";  // ... and when it ends
inline constexpr const char* COMMAND = "command";          // the last command the agent reported
inline constexpr const char* COMMAND_SUCCESS = "command_success";
inline constexpr const char* COMMAND_MESSAGE = "command_message";
inline constexpr const char* COMMAND_TIME = "command_time";
}  // namespace statekey

// When process `pid` started, in clock ticks after boot (field 22 of
// /proc/PID/stat): with the pid it names one process, also after the pid has
// been given to another. Nothing when there is no such process.
std::optional<unsigned long long> processStartTime(long pid);
