#include "agent_status.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

#include "manager.h"
#include "settings_store.h"
#include "status_source.h"
#include "unique_fd.h"

namespace {

// The content of `path` when it is a regular file of `owner`'s that no one
// else may write, of at most `most` bytes; read without following a link,
// and without waiting on a FIFO.
std::optional<std::string> readTrusted(const std::string& path, uid_t owner, std::size_t most) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode) || st.st_uid != owner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::nullopt;
    return readAtMost(fd.get(), most);
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// A whole number of the state file. 64 bits also on the router: the start
// time in clock ticks passes 32 bits after 497 days up.
std::optional<unsigned long long> number(const SettingsStore& state, const char* key) {
    if (!state.has(key)) return std::nullopt;
    const std::string digits = state.get(key);
    unsigned long long value = 0;
    const char* end = digits.data() + digits.size();
    const auto [at, error] = std::from_chars(digits.data(), end, value);
    if (digits.empty() || error != std::errc() || at != end) return std::nullopt;
    return value;
}

nlohmann::json timeAt(const SettingsStore& state, const char* key) {
    const auto t = number(state, key);
    if (!t || *t == 0) return nullptr;
    return isoTime(static_cast<time_t>(*t));
}

std::string text(const SettingsStore& state, const char* key) { return state.has(key) ? state.get(key) : ""; }

// The agent recorded in the state runs: its pid names a process that started
// when the agent did, of the agent's program and owner.
bool agentRuns(const SettingsStore& state, const AgentFiles& files) {
    const auto pid = number(state, statekey::PID);
    const auto start = number(state, statekey::PID_START);
    if (!pid || *pid == 0 || !start || processStartTime(static_cast<long>(*pid)) != start) return false;
    const std::string proc = "/proc/" + std::to_string(*pid);
    struct stat st {};
    if (::stat(proc.c_str(), &st) != 0 || st.st_uid != files.owner) return false;
    const UniqueFd comm(::open((proc + "/comm").c_str(), O_RDONLY | O_CLOEXEC));
    constexpr std::size_t MAX_COMM = 64;
    const auto name = comm ? readAtMost(comm.get(), MAX_COMM) : std::nullopt;
    return name && firstLine(*name) == files.program;
}

void addFailure(nlohmann::json& agent, const SettingsStore& state, time_t now) {
    const std::string failureClass = text(state, statekey::FAILURE_CLASS);
    agent["failure"] = failureClass.empty() ? nlohmann::json(nullptr)
                                            : nlohmann::json{{"class", failureClass},
                                                             {"message", text(state, statekey::FAILURE_MESSAGE)}};
    agent["consecutive_failures"] = number(state, statekey::FAILURES).value_or(0);
    // A pause that has ended is over, also when the agent has not written
    // since (it is logging in again, or it stopped).
    const auto seconds = number(state, statekey::PAUSE);
    const auto until = number(state, statekey::PAUSE_UNTIL);
    if (seconds && until && static_cast<time_t>(*until) > now) {
        agent["pause"] = {{"seconds", *seconds}, {"until", isoTime(static_cast<time_t>(*until))}};
    } else {
        agent["pause"] = nullptr;
    }
}

void addCommand(nlohmann::json& agent, const SettingsStore& state) {
    const std::string name = text(state, statekey::COMMAND);
    if (name.empty()) {
        agent["last_command"] = nullptr;
        return;
    }
    agent["last_command"] = {{"name", name},
                             {"success", text(state, statekey::COMMAND_SUCCESS) == "true"},
                             {"message", text(state, statekey::COMMAND_MESSAGE)},
                             {"time", timeAt(state, statekey::COMMAND_TIME)}};
}

}  // namespace

std::string isoTime(time_t t) {
    struct tm utc {};
    char buf[32];
    if (::gmtime_r(&t, &utc) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) return "";
    return buf;
}

nlohmann::json agentStatus(const AgentFiles& files, time_t now) {
    nlohmann::json agent = nlohmann::json::object();
    struct stat beat {};
    const bool beats =
        ::lstat(files.heartbeat.c_str(), &beat) == 0 && S_ISREG(beat.st_mode) && beat.st_uid == files.owner;
    agent["last_checkin"] = beats ? nlohmann::json(isoTime(beat.st_mtime)) : nlohmann::json(nullptr);
    constexpr std::size_t MAX_VERSION = 4096;
    const auto version = readTrusted(files.version, files.owner, MAX_VERSION);
    agent["version"] = version ? nlohmann::json(firstLine(*version)) : nlohmann::json(nullptr);

    const auto content = readTrusted(files.state, files.owner, MAX_STATE_FILE);
    if (!content) {
        agent["state"] = "never run";
        agent["running"] = false;
        return agent;
    }
    const SettingsStore state(files.state, AGENT_PROGRAM_NAME, *content);
    const bool running = agentRuns(state, files);
    agent["state"] = running ? "running" : "not running";
    agent["running"] = running;
    agent["pid"] = number(state, statekey::PID).value_or(0);
    agent["platform"] = text(state, statekey::PLATFORM);
    agent["registered"] = text(state, statekey::REGISTERED) == "true";
    agent["last_login"] = timeAt(state, statekey::LAST_LOGIN);
    addFailure(agent, state, now);
    addCommand(agent, state);
    return agent;
}

std::string AgentManager::getStatus(bool pretty) {
    return jsonText(agentStatus(AgentFiles{}, ::time(nullptr)), pretty);
}
