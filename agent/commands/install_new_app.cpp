#include "commands/install_new_app.h"

#include <sys/reboot.h>
#include <sys/wait.h>

#include "commands/add_module.h"
#include "commands/command_table.h"
#include "commands/names.h"
#include "core/debug_log.h"
#include "core/own_files.h"
#include "core/paths.h"
#include "core/seams.h"
#include "core/shell.h"
#include "platform/download.h"
#include "platform/endpoints.h"

namespace {

const char* const WORD = "installnewapp";

class InstallNewApp : public Response {
public:
    using Response::Response;
    void execute() override;

private:
    void installFirmware();
    void installModulePackage();
};

void InstallNewApp::execute() {
    if (!fetchInstructions(endpoint::GET_NEW_APP_PACKAGE, WORD,
                           {"InstallationName", "InstallationGUID", "InstallationPackage", "AppName"})) {
        return;
    }
    if (!isDownloadUrl(getJSONStringValue("InstallationPackage"))) return reportInvalidMessage(WORD);
    if (getJSONStringValue("InstallationGUID") == NULL_GUID) {
        installFirmware();
    } else {
        installModulePackage();
    }
}

void InstallNewApp::installFirmware() {
    const std::string version = getJSONStringValue("AppVersion");
    // The version becomes part of a path and of a shell command line.
    if (!isSafeName(version, true)) return reportInvalidMessage(WORD);
    const std::string& staging = FIRMWARE_STAGING_DIR;
    const std::string image = "firmware-" + version + ".bin";
    debugLog("Firmware to install: " + image);
    // Also no image of an earlier attempt may be flashed by mistake.
    // A download that failed part-way leaves part of an image: flashing it
    // could leave the router unable to start, and rebooting for nothing
    // takes the link down. So nothing is flashed and the router stays up;
    // the report then tells of finished work and may be sent late.
    if (!makeFreshDirectory(staging) || downloadFile(getJSONStringValue("InstallationPackage"), staging + image) != 0) {
        debugLog("Firmware download failed : " + image);
        removeEntry(staging);
        commandCompleted(WORD, false, "Application%20Failed%20to%20Download");
        return;
    }
    const int status = runShellCommand("fwupdate -i " + shellQuote(staging + image) + " -n");
    debugLog("FW Update result is : " + std::to_string((status >> 8) & 0xFF));
    const FirmwareVerdict verdict = firmwareVerdict(status);

    removeEntry(staging);
    // A report that fails raises, and the router is then left running; the
    // report is not sent later, as it would announce a reboot that did not
    // come.
    commandCompleted(WORD, verdict.success, verdict.message, IfUndelivered::Forget);
    seams().sync();
    seams().reboot(RB_AUTOBOOT);
}

void InstallNewApp::installModulePackage() {
    const std::string installation = getJSONStringValue("InstallationName");
    const std::string appName = getJSONStringValue("AppName");
    const std::string appType = getJSONStringValue("AppType");
    // All three become paths and shell words.
    if (!isSafeName(installation) || !isSafeName(appName) || !isSafeName(appType, true)) {
        return reportInvalidMessage(WORD);
    }
    install_name = installation;
    const std::string& staging = MODULE_STAGING_DIR;
    const std::string package = appName + "." + appType;
    debugLog("User Module to install: " + package);

    // Only the modules of this package may be deployed: whatever an earlier
    // command left in the staging directory (such as the unpacked agent of a
    // self-update) would otherwise be deployed over /opt with it.
    bool success = false;
    std::string message;
    if (!makeFreshDirectory(staging) ||
        downloadFile(getJSONStringValue("InstallationPackage"), staging + package) != 0) {
        debugLog("User Module installation failed : ");
        message = "Application%20Failed%20to%20Download";
    } else {
        debugLog("Installing: " + staging + package);
        runShellCommand("tar -xzf " + shellQuote(staging + package) + " -C " + shellQuote(staging));
        reclaimDirectory(staging);

        int last = 0;
        bool deployed = false;
        if (const auto entries = listDirectory(staging)) {
            for (const auto& entry : *entries) {
                if (!entry.isModule) continue;
                last = add_module(entry.name);
                deployed = true;
            }
        }
        if (deployed && last == 1) {
            debugLog("User Module installation done : ");
            success = true;
        } else {
            debugLog("User Module installation failed : ");
            message = "Application%20Did%20Not%20Install";
        }
    }
    removeEntry(staging);
    commandCompleted(WORD, success, message);
}

}  // namespace

FirmwareVerdict firmwareVerdict(int waitStatus) {
    // A tool killed by a signal has no exit code; it did not succeed.
    if (waitStatus == -1 || !WIFEXITED(waitStatus)) return {false, "Unknown%20error"};
    switch (WEXITSTATUS(waitStatus)) {
        case 0:
            return {true, "Success"};
        case 1:
            return {false, "Operation%20Aborted"};
        case 2:
            return {false, "Internal%20Error"};
        case 3:
            return {false, "Image%20file%20not%20found"};
        case 4:
            return {false, "Invalid%20image%20file"};
        default:
            return {false, "Unknown%20error"};
    }
}

Response* declareInstallNewApp(Aggregator* aggregator, Client* client) { return new InstallNewApp(aggregator, client); }
