#include "commands/add_module.h"
#include "commands/command_table.h"
#include "commands/names.h"
#include "core/debug_log.h"
#include "core/paths.h"
#include "core/shell.h"
#include "platform/endpoints.h"

namespace {

const char* const WORD = "uninstallapp";

// Removes an installation: every module it registered is stopped,
// uninstalled and deleted with its data and web link, then its registry.
class UninstallApp : public Response {
public:
    using Response::Response;

    void execute() override {
        if (!fetchInstructions(endpoint::GET_UNINSTALL_APP, WORD, {"AppName", "InstallationGUID"})) return;
        const std::string installation = getJSONStringValue("AppName");
        // The installation's directory is removed with "rm -r": a name such as
        // "../../" must never get that far.
        if (!isSafeName(installation)) return reportInvalidMessage(WORD);
        debugLog("User Module to remove: " + installation);
        const std::string appDir = APPLICATIONS_DIR + installation;
        const auto entries = listDirectory(appDir + "/optdirs/");
        if (!entries) {
            commandCompleted(WORD, false, "No%20Such%20App");
            return;
        }
        debugLog("Found a File  : ");
        for (const auto& entry : *entries) {
            debugLog("Found a Directory  : ");
            if (!entry.isModule) continue;
            const std::string& name = entry.name;
            debugLog("Directory is  : " + name);
            runInForeground(shellQuote(OPT_DIR + name + "/etc/init") + " stop");
            runShellCommand(shellQuote(OPT_DIR + name + "/etc/uninstall"));
            for (const std::string& place : {OPT_DIR, DATA_DIR, WWW_DIR}) {
                runShellCommand("rm -rf " + shellQuote(place + name));
            }
        }
        if (fileExists(appDir)) runShellCommand("rm -r " + shellQuote(appDir));
        commandCompleted(WORD, true, "");
    }
};

}  // namespace

Response* declareUninstallApp(Aggregator* aggregator, Client* client) { return new UninstallApp(aggregator, client); }
