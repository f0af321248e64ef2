// pause_probe sleep|usleep|nanosleep SECONDS: pauses once through the named
// C library call, so that a test can time it under the test shim.
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const long seconds = std::atol(argv[2]);
    if (std::strcmp(argv[1], "sleep") == 0) return static_cast<int>(sleep(static_cast<unsigned>(seconds)));
    if (std::strcmp(argv[1], "usleep") == 0) return usleep(static_cast<useconds_t>(seconds * 1000000L));
    if (std::strcmp(argv[1], "nanosleep") == 0) {
        const timespec ts{seconds, 0};
        return nanosleep(&ts, nullptr);
    }
    return 2;
}
