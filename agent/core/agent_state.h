// What the agent keeps of its own health for whoever stands at the router:
// the platform, registration, the last login, the failure it is recovering
// from with its pause, and the last command's outcome. kivstatus reads it
// (--status agent). The time of the last successful check-in is not here:
// it is the heartbeat file's modification time.
//
// The file is written only when its content changes, so an idle check-in
// costs a few comparisons and no system call; during an outage each failure
// changes it (the count, the pause). It is replaced whole (temporary file,
// fsync, rename), owned by root, 0644.
#pragma once

#include <ctime>
#include <string>

#include "core/aggregator.h"

class AgentState {
public:
    // Kept at `path` (the agent passes AGENT_STATE_FILE); nothing is written
    // before started().
    explicit AgentState(std::string path);

    // The process and the platform it talks to: written at once.
    void started(const Aggregator& device);
    void loggedIn(const Aggregator& device);
    // Ends the failure and its pause: the agent is back at work.
    void checkedIn();
    // A failure of class `failureClass` (a word such as "transport"), with
    // the failure's text, and the pause of `pauseSeconds` that begins now.
    void failed(const char* failureClass, const std::string& message, unsigned pauseSeconds, const Aggregator& device);
    // The outcome of a command as reported to the platform. `word` and
    // `message` are query values (percent-encoded) as they are sent.
    // NoActivity reports nothing and so never counts as a command.
    void commandCompleted(const std::string& word, bool success, const std::string& message);

    // The file's content as last written (empty before the first write).
    const std::string& written() const { return written_; }
    // How many times the file was written.
    unsigned long writes() const { return writes_; }

private:
    void publish();

    std::string path_;
    std::string platform_;
    bool registered_ = false;
    long pid_ = 0;
    unsigned long long pidStart_ = 0;
    time_t lastLogin_ = 0;
    std::string failureClass_;  // empty: no failure
    std::string failureMessage_;
    unsigned long failures_ = 0;
    unsigned pause_ = 0;
    time_t pauseUntil_ = 0;
    std::string command_;  // empty: none yet
    bool commandSuccess_ = false;
    std::string commandMessage_;
    time_t commandTime_ = 0;

    std::string written_;
    bool stale_ = false;  // the file does not hold the content above (a write failed)
    unsigned long writes_ = 0;
};

// `text` fit for one value of the state file: at most MAX_STATE_TEXT bytes,
// not cutting a character in two, and on one line (control characters
// become blanks). Free texts come from the platform and may be hostile.
std::string stateText(const std::string& text);
