#include "own_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Deeper trees are not removed: no staging tree of the agent comes near it,
// and each level holds a descriptor.
constexpr int MAX_DEPTH = 100;
// Another account may recreate an entry between the removal and the
// creation; after this many rounds the agent gives up.
constexpr int ATTEMPTS = 5;

struct Location {
    UniqueFd parent;  // the directory holding the entry
    std::string name;
};

// The parent directories of the agent's paths are root's own (/tmp itself);
// only the last component can be another account's.
Location locate(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    return {UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), name};
}

std::vector<std::string> entryNames(int dirFd) {
    std::vector<std::string> names;
    // fdopendir takes the descriptor over; it gets a copy of its own.
    DIR* dir = ::fdopendir(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (dir == nullptr) return names;
    while (const dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    ::closedir(dir);
    return names;
}

bool removeAt(int parent, const std::string& name, int depth);

// Empties the directory open at `dir` (named `name` in `parent`) and removes it.
// NOLINTNEXTLINE(misc-no-recursion): bounded by MAX_DEPTH
bool removeOpenDirectory(int parent, const std::string& name, int dir, int depth) {
    // Entries added while it is being emptied are taken in the next round.
    for (int round = 0; round < ATTEMPTS; ++round) {
        const std::vector<std::string> names = entryNames(dir);
        if (names.empty()) break;
        for (const std::string& n : names) {
            // NOLINTNEXTLINE(misc-no-recursion): bounded by MAX_DEPTH
            if (!removeAt(dir, n, depth + 1)) return false;
        }
    }
    return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// NOLINTNEXTLINE(misc-no-recursion): bounded by MAX_DEPTH
bool removeAt(int parent, const std::string& name, int depth) {
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        // A file or a link goes as the entry it is.
        if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return true;
        if ((errno != EISDIR && errno != EPERM) || depth >= MAX_DEPTH) return false;
        const UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir) return removeOpenDirectory(parent, name, dir.get(), depth);
        if (errno == ENOENT) return true;
        // Swapped for a link or a file since the unlink: look again.
        if (errno != ELOOP && errno != ENOTDIR) return false;
    }
    return false;
}

bool isOwn(std::string path, mode_t type) {
    // With a trailing slash lstat would follow a link.
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

bool removeEntry(const std::string& path) {
    const Location at = locate(path);
    return at.parent && !at.name.empty() && removeAt(at.parent.get(), at.name, 0);
}

bool makeFreshDirectory(const std::string& path) {
    const Location at = locate(path);
    if (!at.parent || at.name.empty()) return false;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        if (!removeAt(at.parent.get(), at.name, 0)) return false;
        if (::mkdirat(at.parent.get(), at.name.c_str(), 0700) == 0) {
            // The mode must not depend on the umask the agent was started with.
            return ::fchmodat(at.parent.get(), at.name.c_str(), 0700, 0) == 0;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

UniqueFd makeFreshFile(const std::string& path) {
    const Location at = locate(path);
    if (!at.parent || at.name.empty()) return UniqueFd();
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        if (!removeAt(at.parent.get(), at.name, 0)) return UniqueFd();
        UniqueFd fd(
            ::openat(at.parent.get(), at.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd) {
            ::fchmod(fd.get(), 0600);
            return fd;
        }
        if (errno != EEXIST) break;
    }
    return UniqueFd();
}

bool reclaimDirectory(const std::string& path) {
    const Location at = locate(path);
    if (!at.parent || at.name.empty()) return false;
    const UniqueFd dir(::openat(at.parent.get(), at.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return dir && ::fchown(dir.get(), ::geteuid(), ::getegid()) == 0 && ::fchmod(dir.get(), 0700) == 0;
}

bool isOwnFile(const std::string& path) { return isOwn(path, S_IFREG); }

bool isOwnDirectory(const std::string& path) { return isOwn(path, S_IFDIR); }
