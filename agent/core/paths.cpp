/*
 * Defines the fixed file and directory names the agent uses; directory names end in "/", so a name
 * is appended without a separator, as in APPLICATIONS_DIR + installation.
 */
#include "core/paths.h"

#include "agent_state_file.h"

// In the order of the header: a name built from another comes after it, and
// nothing outside this file uses them before main() starts.
const std::string MODULE_NAME = "kivclient";
const std::string KIVC_DIR = "/var/data/kivc";
const std::string MODULE_SETTINGS = "/opt/kivclient/etc/settings";
const std::string KIVCMANUF_FILE = "/var/data/kivc/settings.kivcManuf";
const std::string KIVCGEN_FILE = "/var/data/kivc/settings.kivcGen";
const std::string KIVCSYS_FILE = "/opt/kivclient/etc/settings.kivcsys";
const std::string TEMP_DIR = "/tmp/";
const std::string FIRMWARE_VERSION = "/etc/version";
const std::string VERSION = AGENT_VERSION_PATH;
const std::string LOG_DIR = "/var/log/";
// The heartbeat file, whose modification time records the last successful check-in.
const std::string WATCHER_FILE = HEARTBEAT_PATH;
// Any account can create this directory in /tmp, so the file trace counts only while it is root's
// own and not writable by others.
const std::string DEBUG_DIR = "/tmp/kivc/";
const std::string DEBUG_SWITCH_FILE = DEBUG_DIR + "debugkivc";
const std::string DEBUG_OUTPUT_FILE = DEBUG_DIR + "kivc_debug_output";
const std::string AGENT_STATE_FILE = AGENT_STATE_PATH;
const std::string WHITELIST_FILE = "/opt/kivclient/etc/whitelist";
const std::string APPLICATIONS_DIR = "/opt/kivclient/applications/";
const std::string OPT_DIR = "/opt/";
const std::string WWW_DIR = "/var/www/";
const std::string DATA_DIR = "/var/data/";
const std::string SETTINGS_STAGING_DIR = TEMP_DIR + "settings/";
// REINSTALL_SCRIPT lies inside this tree, where the self-update unpacks its package.
const std::string MODULE_STAGING_DIR = TEMP_DIR + "module/";
const std::string FIRMWARE_STAGING_DIR = TEMP_DIR + "firmware/";
// makeFreshFile creates these /tmp files anew and follows no link planted at the name.
const std::string SET_CONFIG_FILE = TEMP_DIR + "set_config.txt";
const std::string CONFIG_BACKUP_FILE = TEMP_DIR + "config.txt";
const std::string SYSTEM_LOG_FILE = LOG_DIR + "messages";
const std::string REINSTALL_SCRIPT = "/tmp/module/kivclient/etc/re-install";
const std::string RESTORE_TOOL = "/usr/sbin/restore";
const std::string PASSWD_PROGRAM = "/usr/bin/passwd";
