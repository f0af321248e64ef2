// Owner of one file descriptor: closed when the owner goes, on every path.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// A pipe whose ends are close-on-exec and above the standard descriptors: a
// program started with closed standard streams gets pipe ends at 0 to 2, and
// a child's dup2 onto its standard streams would clobber the other end.
bool makePipe(UniqueFd& readEnd, UniqueFd& writeEnd);

// Writes all of `text` to `fd`, going on after short writes and interrupted
// calls; false when the descriptor takes no more (errno tells why).
bool writeAll(int fd, std::string_view text);

// Everything `fd` has left to read, when that is at most `most` bytes;
// nothing when there is more (one byte over is enough to tell) or the read
// fails. For files that someone else may have made large or endless.
std::optional<std::string> readAtMost(int fd, std::size_t most);
