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

    // Keeps `report` after the others. When all places are taken, the oldest
    // is given up to make room, and returned.
    std::optional<KeptReport> keep(KeptReport report);
    bool empty() const { return reports_.empty(); }
    size_t size() const { return reports_.size(); }
    const KeptReport& oldest() const { return reports_.front(); }
    void dropOldest();

private:
    std::vector<KeptReport> reports_;  // empty: holds no memory at all
};
