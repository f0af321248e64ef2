#include "core/agent_state.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "agent_state_file.h"
#include "core/debug_log.h"
#include "core/own_files.h"
#include "core/paths.h"
#include "core/seams.h"
#include "settings_store.h"

namespace {

std::string platformOf(const Aggregator& device) {
    return device.connType + "://" + device.hostedPlatform + ":" + device.port;
}

std::string timeText(time_t t) { return t == 0 ? std::string() : std::to_string(t); }

}  // namespace

std::string stateText(const std::string& text) {
    std::string out(cutAtCharacter(text, MAX_STATE_TEXT));
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) c = ' ';
    }
    return out;
}

AgentState::AgentState(std::string path) : path_(std::move(path)) {}

void AgentState::started(const Aggregator& device) {
    pid_ = static_cast<long>(::getpid());
    pidStart_ = processStartTime(pid_).value_or(0);
    platform_ = platformOf(device);
    registered_ = !device.uuid.empty();
    // Saves that a crash or a power cut interrupted left their temporary
    // files beside the state file.
    SettingsStore::removeLeftovers(path_);
    publish();
}

void AgentState::loggedIn(const Aggregator& device) {
    lastLogin_ = seams().clock();
    registered_ = !device.uuid.empty();
    publish();
}

void AgentState::checkedIn() {
    // The check-in path: nothing to do unless a failure has just ended.
    if (failures_ == 0 && failureClass_.empty() && !stale_) return;
    failureClass_.clear();
    failureMessage_.clear();
    failures_ = 0;
    pause_ = 0;
    pauseUntil_ = 0;
    publish();
}

void AgentState::failed(const char* failureClass, const std::string& message, unsigned pauseSeconds,
                        const Aggregator& device) {
    failureClass_ = failureClass;
    failureMessage_ = stateText(message);
    ++failures_;
    pause_ = pauseSeconds;
    pauseUntil_ = seams().clock() + static_cast<time_t>(pauseSeconds);
    registered_ = !device.uuid.empty();
    publish();
}

void AgentState::commandCompleted(const std::string& word, bool success, const std::string& message) {
    command_ = stateText(decodeQueryValue(word));
    commandSuccess_ = success;
    commandMessage_ = stateText(decodeQueryValue(message));
    commandTime_ = seams().clock();
    publish();
}

void AgentState::publish() {
    if (pid_ == 0) return;  // not started
    // Whatever a save leaves behind is root's and readable by all; the store
    // opens nothing at the path itself, so a link planted there is replaced,
    // not followed.
    SettingsStore store(path_, MODULE_NAME, std::string_view());
    store.setFileMode(0644);
    store.set(statekey::PLATFORM, platform_);
    store.set(statekey::REGISTERED, registered_ ? "true" : "false");
    store.set(statekey::PID, std::to_string(pid_));
    store.set(statekey::PID_START, std::to_string(pidStart_));
    store.set(statekey::LAST_LOGIN, timeText(lastLogin_));
    store.set(statekey::FAILURE_CLASS, failureClass_);
    store.set(statekey::FAILURE_MESSAGE, failureMessage_);
    store.set(statekey::FAILURES, std::to_string(failures_));
    store.set(statekey::PAUSE, pause_ == 0 && pauseUntil_ == 0 ? std::string() : std::to_string(pause_));
    store.set(statekey::PAUSE_UNTIL, timeText(pauseUntil_));
    store.set(statekey::COMMAND, command_);
    store.set(statekey::COMMAND_SUCCESS, command_.empty() ? "" : commandSuccess_ ? "true" : "false");
    store.set(statekey::COMMAND_MESSAGE, commandMessage_);
    store.set(statekey::COMMAND_TIME, timeText(commandTime_));
    std::string text = store.serialize();
    if (text == written_ && !stale_) return;
    bool saved = store.save();
    // Renaming onto a directory fails: another account made one at the name
    // before the agent's first write. It goes, without following anything
    // in it, as any entry the agent finds at one of its names in /tmp.
    if (!saved && errno == EISDIR && removeEntry(path_)) saved = store.save();
    stale_ = !saved;
    if (stale_) {
        debugLog("Can't write the state file : ", path_);
        return;
    }
    written_ = std::move(text);
    ++writes_;
}
