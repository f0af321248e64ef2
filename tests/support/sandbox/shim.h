// The LD_PRELOAD shim (tools/shim) that sandbox tests start programs with:
// their pauses take milliseconds and are recorded, sync() and reboot() are
// recorded instead of done.
#pragma once

#include <map>
#include <string>

namespace sandbox {

// The built shim library.
const std::string& shimLibrary();

// What the shim is told through the environment of the program.
struct Shim {
    std::string log;                // where it records "sleep N", "sync", "reboot 0x..." ("": nowhere)
    int pauseMs = 10;               // what each pause really takes, so that a looping daemon does not spin
    bool realPauses = false;        // pauses take their full time (and are still recorded)
    bool withoutGetrandom = false;  // getrandom() fails as on a kernel older than 3.17
    // Every pause really lasts 1/sleepScale of its length, whatever the
    // fields above say, so that minutes of a program's time pass in seconds
    // (0: no scaling).
    long sleepScale = 0;

    // The shim's variables without LD_PRELOAD, for a program that gets the
    // shim another way (/etc/ld.so.preload, a shell that sets it itself).
    std::map<std::string, std::string> settings() const;
    // The shim's variables and LD_PRELOAD naming the shim.
    std::map<std::string, std::string> environment() const;
};

}  // namespace sandbox
