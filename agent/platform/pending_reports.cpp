/*
 * Holds failed reports oldest first: keep() appends, and at CAPACITY (4) returns the oldest, which
 * it pushed out.
 */
#include "platform/pending_reports.h"

#include <utility>

std::optional<KeptReport> PendingReports::keep(KeptReport report) {
    std::optional<KeptReport> givenUp;
    if (reports_.size() >= CAPACITY) {
        givenUp = std::move(reports_.front());
        dropOldest();
    }
    reports_.push_back(std::move(report));
    return givenUp;
}

void PendingReports::dropOldest() {
    if (!reports_.empty()) reports_.erase(reports_.begin());
}
