/*
 * Descriptor helpers: a pipe with both ends above standard error, a write that loops to the last
 * byte, and a read to end of file that gives up past a bound.
 */
#include "unique_fd.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

bool makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
    for (UniqueFd& end : ends) {
        if (end.get() > STDERR_FILENO) continue;
        // fcntl runs before reset closes the low end; when it fails, the end holds -1 and makePipe
        // returns false.
        end.reset(::fcntl(end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    }
    readEnd = std::move(ends[0]);
    writeEnd = std::move(ends[1]);
    return readEnd && writeEnd;
}

bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::optional<std::string> readAtMost(int fd, std::size_t most) {
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        // text never grows past most, so this subtraction cannot wrap: with most 10 and 8 bytes
        // held, a 3-byte read returns nothing.
        if (static_cast<std::size_t>(n) > most - text.size()) return std::nullopt;
        text.append(buf, static_cast<std::size_t>(n));
    }
}
