#include "core/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "unique_fd.h"

namespace {

// Kernels before 3.17 have no getrandom(); their /dev/urandom is the same
// kernel source. Without it the identity could never be created there, and
// the agent would fail its first start forever.
void readUrandom(unsigned char* buf, size_t len) {
    const UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (!fd) throw std::runtime_error("getrandom failed");
    size_t got = 0;
    while (got < len) {
        const ssize_t n = ::read(fd.get(), buf + got, len - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("getrandom failed");
        got += static_cast<size_t>(n);
    }
}

}  // namespace

void fillRandom(unsigned char* buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        const ssize_t n = ::getrandom(buf + got, len - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOSYS) return readUrandom(buf + got, len - got);
            throw std::runtime_error("getrandom failed");
        }
        got += static_cast<size_t>(n);
    }
}

uint32_t randomBelow(uint32_t n) {
    // Draws at or above the largest multiple of n are drawn again.
    const uint64_t range = uint64_t(1) << 32;
    const uint64_t limit = range - range % n;
    for (;;) {
        unsigned char b[4];
        fillRandom(b, sizeof b);
        const uint64_t v = uint64_t(b[0]) | uint64_t(b[1]) << 8 | uint64_t(b[2]) << 16 | uint64_t(b[3]) << 24;
        if (v < limit) return static_cast<uint32_t>(v % n);
    }
}
