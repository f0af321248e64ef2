// The device's identity file: the generated password and the UUID the
// platform assigned. It is what the device logs in with, so only root may
// read it, whatever the umask the agent was started with.
#pragma once

#include "core/paths.h"
#include "settings_store.h"

inline SettingsStore identityStore() {
    SettingsStore store(KIVCGEN_FILE, MODULE_NAME);
    store.setFileMode(0600);
    return store;
}
