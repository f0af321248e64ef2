// The agent's pauses: after a failure and between idle check-ins. A fleet of
// routers that failed together (a platform outage, a regional power cut)
// would otherwise come back together at every retry, in bursts that can
// bring a recovering platform down again. With a jitter of j percent a pause
// of p seconds becomes a whole number of seconds drawn uniformly, from the
// kernel's random source, between p(100-j)/100 and p(100+j)/100; with 0 (the
// default) every pause is exact.
#pragma once

#include <string>

#include "settings_store.h"

// The largest jitter that can be set, in percent.
constexpr unsigned MAX_JITTER_PERCENT = 50;

void setJitterPercent(unsigned percent);
unsigned jitterPercent();

// `seconds` spread by the jitter: within the bounds above, whole seconds.
unsigned spread(unsigned seconds);

// Waits `seconds` spread by the jitter, through the sleep seam; 0 is no wait.
void pauseFor(unsigned seconds);

// Takes "jitter" from the agent's settings (absent: 0). A value that is not a
// whole number from 0 to MAX_JITTER_PERCENT counts as 0 and is logged once.
void readJitter(const SettingsStore& agentSettings);

// "startdelay" of the agent's settings (absent: 0): the most seconds to wait,
// drawn uniformly, before the first login after start-up, so that a fleet
// booting at once after a power cut does not log in at once. A value that is
// not a whole number counts as 0 and is logged.
unsigned readStartDelay(const SettingsStore& agentSettings);

// A number drawn uniformly from 0 to `most`, both included.
unsigned drawUpTo(unsigned most);
