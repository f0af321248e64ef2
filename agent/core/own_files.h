// Files and directories of the agent in places that every account of the
// router can write to (/tmp). Another account may have planted anything at
// such a path: a symbolic link to a root-only file, a directory of its own
// with links inside. Nothing found there is ever followed; what is not the
// agent's own is removed as an entry, and the agent makes the path afresh.
// /tmp is sticky, so once the agent owns an entry no other account can
// replace it.
#pragma once

#include <string>

#include "unique_fd.h"

// Removes whatever stands at `path` (a file, a link, a directory tree)
// without following any link, also when the tree changes meanwhile. True
// when nothing stands there afterwards.
bool removeEntry(const std::string& path);

// Makes `path` a new, empty directory of the agent's own with mode 0700,
// removing whatever stood there first. False when that could not be done.
bool makeFreshDirectory(const std::string& path);

// Creates `path` as a new, empty file of the agent's own with mode 0600,
// exclusively and without following a link, removing whatever stood there
// first. The descriptor is open for writing; invalid on failure.
UniqueFd makeFreshFile(const std::string& path);

// Makes the directory `path` (not what a link there points to) the agent's
// own with mode 0700 again: unpacking an archive into it gives it the owner
// and the mode that the archive's "./" entry carries.
bool reclaimDirectory(const std::string& path);

// Removes `path` (as removeEntry does) when it goes out of scope, on every
// way out, an exception included.
class RemovedAtEnd {
public:
    explicit RemovedAtEnd(std::string path) : path_(std::move(path)) {}
    ~RemovedAtEnd() { removeEntry(path_); }
    RemovedAtEnd(const RemovedAtEnd&) = delete;
    RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;

private:
    std::string path_;
};

// Whether `path` itself (not what a link points to) is a regular file,
// respectively a directory, owned by the agent's user and not writable by
// group or others.
bool isOwnFile(const std::string& path);
bool isOwnDirectory(const std::string& path);
