// What the fuzz targets share: a file in memory with a path (for code that
// reads settings by path), and the check that ends a run on a broken
// invariant (libFuzzer keeps the input).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

class MemoryFile {
public:
    MemoryFile() : fd_(::memfd_create("fuzz-input", MFD_CLOEXEC)) {
        if (fd_ < 0) {
            std::perror("memfd_create");
            std::abort();
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemoryFile() { ::close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    // Replaces the content; returns the path a reader opens.
    const std::string& holding(const std::string& content) {
        if (::ftruncate(fd_, 0) != 0 ||
            ::pwrite(fd_, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size())) {
            std::perror("memory file");
            std::abort();
        }
        return path_;
    }

private:
    int fd_;
    std::string path_;
};

[[noreturn]] inline void invariantBroken(const char* what, const std::string& detail) {
    std::fprintf(stderr, "invariant broken: %s: %s\n", what, detail.c_str());
    std::abort();
}

inline void check(bool holds, const char* what, const std::string& detail = std::string()) {
    if (!holds) invariantBroken(what, detail);
}
