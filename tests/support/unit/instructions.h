// The platform's instructions for the commands, as the platform sends them.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace instructions {

// The GUID that names the router itself (firmware, router settings), and one
// of a user module installation.
inline const std::string NULL_GUID = "00000000-0000-0000-0000-000000000000";
inline const std::string MODULE_GUID = "8d5c0b1e-0f51-4a3e-9d43-4c5e1f0b7a10";

// A package of user modules (or of the agent itself) to install.
inline nlohmann::json modulePackage(const std::string& installation, const std::string& url,
                                    const std::string& app = "bundle", const std::string& type = "tgz") {
    return {{"InstallationName", installation},
            {"InstallationGUID", MODULE_GUID},
            {"InstallationPackage", url},
            {"AppName", app},
            {"AppType", type}};
}

// A firmware image to flash.
inline nlohmann::json firmwarePackage(const std::string& installation, const std::string& url, const std::string& app,
                                      const std::string& version) {
    return {{"InstallationName", installation},
            {"InstallationGUID", NULL_GUID},
            {"InstallationPackage", url},
            {"AppName", app},
            {"AppVersion", version}};
}

// The removal of an installation.
inline nlohmann::json removal(const std::string& app) { return {{"AppName", app}, {"InstallationGUID", MODULE_GUID}}; }

// A settings file (`file` already base64) for the router (NULL_GUID) or a module.
inline nlohmann::json settingsFile(const std::string& guid, const std::string& name, const std::string& file) {
    return {
        {"InstallationName", "site 7"}, {"InstallationGUID", guid}, {"SettingsFileName", name}, {"SettingsFile", file}};
}

}  // namespace instructions
