#include <sys/stat.h>

#include <chrono>
#include <climits>

#include "commands/command_table.h"
#include "core/debug_log.h"
#include "core/paths.h"
#include "platform/endpoints.h"
#include "platform/report_message.h"
#include "process_runner.h"
#include "settings_store.h"

namespace {

// Seconds a whitelisted program may run when the settings name no other
// bound: a program that never ends would otherwise hold the agent, and with
// it every check-in, for good.
constexpr long DEFAULT_COMMAND_TIMEOUT = 300;

// The "commandtimeout" setting of the agent's settings file, read afresh for
// every command like the whitelist. Anything but a whole number of seconds
// above 0 counts as the default, which the trace tells.
long commandTimeout() {
    const SettingsStore settings(MODULE_SETTINGS, MODULE_NAME);
    if (!settings.has("commandtimeout")) return DEFAULT_COMMAND_TIMEOUT;
    const std::string text = settings.get("commandtimeout");
    if (const auto value = wholeNumber(text, 1, INT_MAX)) return static_cast<long>(*value);
    debugLog("Setting 'commandtimeout' is not a whole number above 0: " + text + "; using " +
             std::to_string(DEFAULT_COMMAND_TIMEOUT));
    return DEFAULT_COMMAND_TIMEOUT;
}

// Runs a program that the router's whitelist allows under the key the
// platform sends, with the platform's arguments, and returns its output.
class Command : public Response {
public:
    using Response::Response;

    void execute() override {
        response = client->getRequest(query(endpoint::COMMAND));
        struct stat st {};
        if (::stat(WHITELIST_FILE.c_str(), &st) != 0) {
            const std::string message = "white list file not found, ignoring command";
            debugLog(message);
            commandCompleted("command", false, encodeQueryValue(message));
            return;
        }
        const SettingsStore whitelist(WHITELIST_FILE, MODULE_NAME);
        const std::string key = getJSONStringValue("key");
        const std::vector<std::string> args = getJSONArrayStringValue("args");
        if (!whitelist.has(key)) {
            const std::string message = "Command not in whitelist";
            debugLog(message);
            commandCompleted("command", false, encodeQueryValue(message));
            return;
        }
        const std::string program = whitelist.get(key);
        std::string line = "Executing command: " + program + " ";
        for (const auto& a : args) line += a + " ";
        debugLog(line);
        // No shell: each argument reaches the program as it came, blanks and
        // shell characters included. At the time bound the program and
        // whatever it started are killed; output past the cap is read and
        // dropped (a report carries its first 4 KiB anyway).
        const long timeout = commandTimeout();
        const ProcessResult result =
            runProcess(program, args, RunLimits{std::chrono::seconds(timeout), MAX_PROGRAM_OUTPUT});
        const bool success = result.status == 0 && !result.timedOut;
        debugLog(success ? "Command executed successfully" : "Command failed");
        std::string output = result.output;
        if (result.timedOut) {
            // In front, so that cutting a long output for the report keeps it.
            output = "[timed out after " + std::to_string(timeout) + " s]\n" + output;
        }
        debugLog(output);
        commandCompleted("command", success, reportMessage(output));
    }
};

}  // namespace

Response* declareCommand(Aggregator* aggregator, Client* client) { return new Command(aggregator, client); }
