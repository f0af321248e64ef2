// Fixed places of the agent on the router, each named once. Tests never
// change them: code that touches them is exercised inside the router sandbox.
// Defined once, in paths.cpp: as inline variables every source that includes
// this header built all of them again in its own start-up code (some 2 KB of
// program per source on the router).
#pragma once

#include <string>

extern const std::string MODULE_NAME;
extern const std::string KIVC_DIR;
extern const std::string MODULE_SETTINGS;
extern const std::string KIVCMANUF_FILE;
extern const std::string KIVCGEN_FILE;
extern const std::string KIVCSYS_FILE;
extern const std::string TEMP_DIR;
extern const std::string FIRMWARE_VERSION;
extern const std::string VERSION;
extern const std::string LOG_DIR;
extern const std::string WATCHER_FILE;
extern const std::string DEBUG_DIR;
extern const std::string DEBUG_SWITCH_FILE;
extern const std::string DEBUG_OUTPUT_FILE;
// The agent's health for kivstatus (agent_state_file.h says why in /tmp).
extern const std::string AGENT_STATE_FILE;

// The programs the platform may run, by key.
extern const std::string WHITELIST_FILE;
// Where installations record their modules: APPLICATIONS_DIR + installation
// + "/optdirs/" + module + "/".
extern const std::string APPLICATIONS_DIR;

// User modules: OPT_DIR + name is the module, WWW_DIR + name links its web
// pages, DATA_DIR + name holds its data.
extern const std::string OPT_DIR;
extern const std::string WWW_DIR;
extern const std::string DATA_DIR;

// Working places of the commands under TEMP_DIR. The router's tools and the
// agent package's re-install script know these names.
extern const std::string SETTINGS_STAGING_DIR;
extern const std::string MODULE_STAGING_DIR;
extern const std::string FIRMWARE_STAGING_DIR;
extern const std::string SET_CONFIG_FILE;
extern const std::string CONFIG_BACKUP_FILE;
extern const std::string SYSTEM_LOG_FILE;
// The re-install script of an unpacked agent package. Its start line is
// fixed and does not follow TEMP_DIR.
extern const std::string REINSTALL_SCRIPT;

// Router tools.
extern const std::string RESTORE_TOOL;
extern const std::string PASSWD_PROGRAM;
