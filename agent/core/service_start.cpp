#include "core/service_start.h"

#include <syslog.h>

#include <chrono>
#include <exception>
#include <limits>
#include <stdexcept>
#include <vector>

#include "commands/command_table.h"
#include "core/agent_state.h"
#include "core/debug_log.h"
#include "core/paths.h"
#include "core/pauses.h"
#include "core/seams.h"
#include "core/service_loop.h"
#include "platform/cloud_services.h"
#include "platform/http.h"
#include "platform/pending_reports.h"
#include "process_runner.h"

namespace {

// The version file's text as `cat` prints it (its error text when the file
// cannot be read), line end included; encoded for the query string. A FIFO
// or device at the path must not hold the start-up or fill the memory.
std::string readVersion(const std::string& path, const std::string& label) {
    constexpr std::chrono::seconds VERSION_READ_TIMEOUT{10};
    const ProcessResult r = runProcess("cat", {path}, RunLimits{VERSION_READ_TIMEOUT, MAX_PROGRAM_OUTPUT});
    debugLog(label + r.output);
    return encodeQueryValue(r.output);
}

// An optional whole number of seconds or bytes per second, 1 or more.
long optionalPositive(const SettingsStore& settings, const std::string& key, long fallback) {
    if (!settings.has(key)) return fallback;
    const std::string text = settings.get(key);
    const auto value = wholeNumber(text, 1, std::numeric_limits<long>::max());
    if (!value) throw std::invalid_argument("Setting '" + key + "' is not a whole number above 0: " + text);
    return static_cast<long>(*value);
}

}  // namespace

int startServices(Aggregator& aggregator, const SettingsStore& agentSettings) {
    // Built once; they live as long as the process, since the loop never
    // returns. A failure before the loop ends the agent like a failed
    // start-up: a syslog line, then exit status 1 (the watchdog restarts it).
    try {
        debugLog("Creating Client Instance : ");
        debugLog("PORT:" + aggregator.port);
        debugLog("HOST:" + aggregator.hostedPlatform);
        debugLog("CONN:" + aggregator.connType);
        HTTP http(aggregator.hostedPlatform, aggregator.port, aggregator.connType);
        http.setTimeout(agentSettings.get("timeout"));
        if (agentSettings.has("cafile")) http.setCaFile(agentSettings.get("cafile"));
        StallLimits& limits = http.stallLimits;
        limits.connectTimeout = optionalPositive(agentSettings, "connecttimeout", limits.connectTimeout);
        limits.lowSpeedLimit = optionalPositive(agentSettings, "lowspeedlimit", limits.lowSpeedLimit);
        limits.lowSpeedTime = optionalPositive(agentSettings, "lowspeedtime", limits.lowSpeedTime);

        debugLog("Creating Command lookup table : ");
        const std::vector<CommandEntry> table = buildCommandTable();

        PendingReports pendingReports;
        CloudServices services(&aggregator, &http);
        services.pendingReports = &pendingReports;
        AgentState health(AGENT_STATE_FILE);
        services.agentState = &health;
        // Before the start delay: the agent runs from here on.
        health.started(aggregator);
        services.firmwareVersion = readVersion(FIRMWARE_VERSION, "Firmware version is : ");
        services.orbletVersion = readVersion(VERSION, "KIVClient version is : ");

        readJitter(agentSettings);
        if (const unsigned most = readStartDelay(agentSettings)) {
            const unsigned wait = drawUpTo(most);
            debugLog("Waiting before the first login (seconds) : " + std::to_string(wait));
            if (wait > 0) seams().sleep(wait);
        }

        runServiceLoop(services, http, table.data(), static_cast<int>(table.size()));
    } catch (const std::exception& e) {
        seams().syslog(LOG_ERR, std::string("Unexpected exception occurred : ") + e.what());
        debugLog(std::string("Unexpected exception occurred : ") + e.what());
    }
    return 1;
}
