// Fixed places of the agent on the router, each named once. Tests never
// change them: code that touches them is exercised inside the router sandbox.
#pragma once

#include <string>

inline const std::string MODULE_NAME = "kivclient";
inline const std::string KIVC_DIR = "/var/data/kivc";
inline const std::string MODULE_SETTINGS = "/opt/kivclient/etc/settings";
inline const std::string KIVCMANUF_FILE = "/var/data/kivc/settings.kivcManuf";
inline const std::string KIVCGEN_FILE = "/var/data/kivc/settings.kivcGen";
inline const std::string KIVCSYS_FILE = "/opt/kivclient/etc/settings.kivcsys";
inline const std::string TEMP_DIR = "/tmp/";
inline const std::string FIRMWARE_VERSION = "/etc/version";
inline const std::string VERSION = "/opt/kivclient/etc/version";
inline const std::string LOG_DIR = "/var/log/";
inline const std::string WATCHER_FILE = TEMP_DIR + "watcher";
inline const std::string DEBUG_DIR = "/tmp/kivc/";
inline const std::string DEBUG_SWITCH_FILE = DEBUG_DIR + "debugkivc";
inline const std::string DEBUG_OUTPUT_FILE = DEBUG_DIR + "kivc_debug_output";

// The programs the platform may run, by key.
inline const std::string WHITELIST_FILE = "/opt/kivclient/etc/whitelist";
// Where installations record their modules: APPLICATIONS_DIR + installation
// + "/optdirs/" + module + "/".
inline const std::string APPLICATIONS_DIR = "/opt/kivclient/applications/";

// User modules: OPT_DIR + name is the module, WWW_DIR + name links its web
// pages, DATA_DIR + name holds its data.
inline const std::string OPT_DIR = "/opt/";
inline const std::string WWW_DIR = "/var/www/";
inline const std::string DATA_DIR = "/var/data/";

// Working places of the commands under TEMP_DIR. The router's tools and the
// agent package's re-install script know these names.
inline const std::string SETTINGS_STAGING_DIR = TEMP_DIR + "settings/";
inline const std::string MODULE_STAGING_DIR = TEMP_DIR + "module/";
inline const std::string FIRMWARE_STAGING_DIR = TEMP_DIR + "firmware/";
inline const std::string SET_CONFIG_FILE = TEMP_DIR + "set_config.txt";
inline const std::string CONFIG_BACKUP_FILE = TEMP_DIR + "config.txt";
inline const std::string SYSTEM_LOG_FILE = LOG_DIR + "messages";
// The re-install script of an unpacked agent package. Its start line is
// fixed and does not follow TEMP_DIR.
inline const std::string REINSTALL_SCRIPT = "/tmp/module/kivclient/etc/re-install";

// Router tools.
inline const std::string RESTORE_TOOL = "/usr/sbin/restore";
inline const std::string PASSWD_PROGRAM = "/usr/bin/passwd";
