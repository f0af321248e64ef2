// The "agent" area: the agent's health from its state file, its heartbeat,
// its process and its version file. Nothing read here is trusted unless it
// is a regular file of root's (another account may plant anything in /tmp),
// and every read is bounded.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "agent_state_file.h"

// Where the area reads from; tests point it elsewhere.
struct AgentFiles {
    std::string state = AGENT_STATE_PATH;
    std::string heartbeat = HEARTBEAT_PATH;
    std::string version = AGENT_VERSION_PATH;
    std::string program = AGENT_PROGRAM_NAME;  // the name a running agent has in /proc
    uid_t owner = 0;                           // whose files and process are trusted
};

// The area's object at time `now`: what the agent last wrote, the time of the
// last check-in, whether the agent runs, and its version. Without a state
// file "state" says the agent has never run.
nlohmann::json agentStatus(const AgentFiles& files, time_t now);

// "2026-12-13T04:05:06Z".
std::string isoTime(time_t t);
