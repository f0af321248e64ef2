#include "commands/add_module.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>

#include "commands/names.h"
#include "core/debug_log.h"
#include "core/own_files.h"
#include "core/paths.h"
#include "core/shell.h"

std::string install_name;

namespace {

struct DirClose {
    void operator()(DIR* d) const { closedir(d); }
};

bool isDirectoryEntry(const std::string& dir, const dirent* entry) {
    if (entry->d_type == DT_DIR) return true;
    if (entry->d_type != DT_UNKNOWN) return false;
    // Some file systems do not fill in the type; ask the inode, without
    // following a link, as a link is never a module.
    struct stat st {};
    return ::lstat((dir + "/" + entry->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The settings of a module being updated are kept in /tmp while its
// directory is replaced. cp writes into a file the agent made itself, so a
// link planted at that name cannot send the settings elsewhere. Without a
// settings file nothing is copied, and a copy the agent kept from an earlier
// failed update stays to be restored.
void keepSettings(const std::string& settings, const std::string& kept) {
    if (!fileExists(settings)) {
        if (!isOwnFile(kept)) removeEntry(kept);
        return;
    }
    if (makeFreshFile(kept)) runShellCommand("cp " + shellQuote(settings) + " " + shellQuote(kept));
}

}  // namespace

std::optional<std::vector<DirectoryEntry>> listDirectory(const std::string& path) {
    std::unique_ptr<DIR, DirClose> dir(opendir(path.c_str()));
    if (!dir) return std::nullopt;
    std::vector<DirectoryEntry> entries;
    while (const dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        // The agent's own directory is never a user module: deploying or
        // removing it would run its init script's "stop" from inside the
        // agent, ending the agent and its watchdog until the next boot.
        entries.push_back({name, isModuleName(name) && name != MODULE_NAME && isDirectoryEntry(path, entry)});
    }
    return entries;
}

int add_module(const std::string& name) {
    debugLog("In add_module : ");
    // Names reach the shell below; only module names are deployed.
    if (!isModuleName(name)) {
        debugLog("FAILED TO INSTALL : " + name);
        return 0;
    }
    const std::string dir = OPT_DIR + name;
    const std::string settings = dir + "/etc/settings";
    // The doubled "/" of TEMP_DIR + "/settings." is harmless and is the same
    // path when saving and restoring.
    const std::string kept = TEMP_DIR + "/settings." + name;
    const bool update = fileExists(dir);
    if (update) {
        runShellCommand(shellQuote(dir + "/etc/init") + " stop");
        keepSettings(settings, kept);
        runShellCommand("rm -rf " + shellQuote(dir));
        debugLog("Updating: " + name);
    } else {
        debugLog("First installation: " + name);
    }

    // -d keeps the package's symbolic links as links.
    runShellCommand("cp -rdf " + shellQuote(MODULE_STAGING_DIR + name) + " " + shellQuote(OPT_DIR));
    if (!fileExists(dir)) {
        debugLog("FAILED TO INSTALL : " + name);
        return 0;
    }

    runShellCommand("chmod -R 755 " + shellQuote(dir));
    runShellCommand("rm -rf " + shellQuote(WWW_DIR + name));
    runShellCommand("ln -s " + shellQuote(dir + "/www") + " " + shellQuote(WWW_DIR + name));
    runShellCommand(shellQuote(dir + "/etc/install"));
    runShellCommand(shellQuote(dir + "/etc/init") + " defaults");
    if (update) {
        // The kept settings win over the ones the new package brought, once
        // the install script and the defaults have run.
        // Only a copy the agent made itself: another account may have put
        // anything at that name in /tmp.
        if (isOwnFile(kept)) runShellCommand("cp " + shellQuote(kept) + " " + shellQuote(settings));
        removeEntry(kept);
    }
    runInForeground(shellQuote(dir + "/etc/init") + " start");

    const std::string registry = APPLICATIONS_DIR + install_name + "/optdirs/";
    debugLog("optdirs path  : " + registry);
    if (!fileExists(registry)) runShellCommand("mkdir -p " + shellQuote(registry));
    const std::string entry = registry + name + "/";
    debugLog("module path  : " + entry);
    if (!fileExists(entry)) runShellCommand("mkdir -p " + shellQuote(entry));
    return 1;
}
