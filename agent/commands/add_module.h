// User modules on the router: the deployment of one unpacked module, and the
// installation registry.
//
//   /opt/<N>                      the module (its presence means installed)
//   /opt/<N>/etc/{init,install,uninstall,settings}
//   /var/www/<N> -> /opt/<N>/www  its web pages
//   /opt/kivclient/applications/<installation>/optdirs/<N>/
//                                 installation <installation> deployed <N>
#pragma once

#include <optional>
#include <string>
#include <vector>

// The installation that the modules being deployed belong to; set by the
// package installation before it deploys anything.
extern std::string install_name;

struct DirectoryEntry {
    std::string name;
    bool isModule;  // a directory whose name passes isModuleName, other than the agent's own
};
// The entries of `path` in listing order ("." and ".." included, never
// modules); nothing when the directory cannot be opened.
std::optional<std::vector<DirectoryEntry>> listDirectory(const std::string& path);

// Deploys the staged tree MODULE_STAGING_DIR + name into /opt/<name>,
// keeping the settings file of an installed module. Returns 1 when the module
// directory exists after the copy, 0 when the copy did not produce it.
int add_module(const std::string& name);
