// Completion reports that did not reach the platform because the transport
// failed, kept so that the platform still hears of work the router has done.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// What a failed report leaves behind: its parts, not its query, because the
// query carries the token of the login it was made under, and a late report
// goes out under the next one.
struct KeptReport {
    std::string command;  // the report's command word, as it was sent
    bool success = false;
    std::string message;  // already encoded (and cut) as it was sent
    int failedResends = 0;
};

// The reports not yet acknowledged, oldest first. Created once by the
// start-up and shared by the service loop's platform calls with every command
// they run. Memory only: reports kept when the agent restarts are lost.
class PendingReports {
public:
    // A failed report ends the check-in sequence, and a new one starts only
    // after every kept report has been sent, so one is kept at a time; the
    // room for a few more only bounds what a fault could pile up.
    static constexpr size_t CAPACITY = 4;
    // Resends may fail only so often after a successful login: then the
    // platform refuses this report itself (a web server's 414 for its
    // length, say), and as long as it is kept no check-in runs at all.
    static constexpr int MAX_FAILED_RESENDS = 5;

    // Keeps `report` after the others. When all places are taken, the oldest
    // is given up to make room, and returned.
    std::optional<KeptReport> keep(KeptReport report);
    bool empty() const { return reports_.empty(); }
    size_t size() const { return reports_.size(); }
    KeptReport& oldest() { return reports_.front(); }
    void dropOldest();

private:
    std::vector<KeptReport> reports_;  // empty: holds no memory at all
};
