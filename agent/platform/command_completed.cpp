#include <syslog.h>

#include "core/agent_state.h"
#include "core/debug_log.h"
#include "core/exceptions.h"
#include "core/seams.h"
#include "platform/cloud_services.h"
#include "platform/endpoints.h"
#include "platform/pending_reports.h"

namespace {

// A command word for a log line: an unknown command's word is the platform's
// own text, cut to a length a log line can take.
std::string logged(const std::string& word) {
    constexpr size_t MAX_WORD = 64;
    return word.size() <= MAX_WORD ? word : word.substr(0, MAX_WORD) + "...";
}

}  // namespace

void CloudServices::sendReport(const std::string& command, bool success, const std::string& message) {
    const std::string report = query(endpoint::COMMAND_COMPLETED) + "&command=" + command +
                               "&issuccess=" + (success ? "true" : "false") + "&errormessage=" + message;
    response = client->getRequest(report);
    // The answer is only traced, never examined: whatever the platform
    // answers with 200 (also nothing at all) means the report arrived, and
    // the command goes on (a Reboot reboots).
    if (debugEnabled()) {
        debugLog("RESPONSE FROM COMMAND COMPLETED");
        debugLog(response.size() >= 2 ? unquotedResponse() : response);
        debugLog("END OF RESPONSE FROM COMMAND COMPLETED");
    }
}

void CloudServices::commandCompleted(const std::string& command, bool success, const std::string& message,
                                     IfUndelivered ifUndelivered) {
    // The outcome is what it is, whether the platform hears of it now, later
    // or never.
    if (agentState != nullptr) agentState->commandCompleted(command, success, message);
    try {
        sendReport(command, success, message);
    } catch (const MyExceptionTCP&) {
        // The command still ends here, and the loop recovers as from any
        // transport failure; only the report waits for the next login.
        if (pendingReports != nullptr && ifUndelivered == IfUndelivered::KeepForLater) {
            if (const auto givenUp = pendingReports->keep({command, success, message})) {
                seams().syslog(LOG_ERR, "Completion report given up : " + logged(givenUp->command));
            }
            debugLog("Completion report kept for the next login : " + logged(command));
        } else {
            debugLog("Completion report not kept : " + logged(command));
        }
        throw;
    }
}

void CloudServices::sendPendingReports() {
    if (pendingReports == nullptr) return;
    while (!pendingReports->empty()) {
        KeptReport& report = pendingReports->oldest();
        debugLog("Sending kept completion report : " + logged(report.command));
        try {
            sendReport(report.command, report.success, report.message);
        } catch (const MyExceptionTCP&) {
            if (++report.failedResends >= PendingReports::MAX_FAILED_RESENDS) {
                seams().syslog(LOG_ERR, "Completion report given up : " + logged(report.command));
                pendingReports->dropOldest();
            }
            throw;
        }
        seams().syslog(LOG_NOTICE, "Completion report sent after login : " + logged(report.command));
        pendingReports->dropOldest();
    }
}
