#include "core/debug_log.h"
#include "platform/cloud_services.h"
#include "platform/endpoints.h"

void CloudServices::commandCompleted(const std::string& command, bool success, const std::string& message) {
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
