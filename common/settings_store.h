// Key-value settings files of the router: lines "MOD_<MODULE>_<KEY>=value".
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

class SettingsStore {
public:
    // Reads `path` at once; a missing or unreadable file gives an empty store.
    SettingsStore(const std::string& path, const std::string& module);
    // A store for `path` filled from `text` instead of the file, which is not
    // opened: for files whose reader must check what it opens first, and for
    // writers that know the whole content.
    SettingsStore(const std::string& path, const std::string& module, std::string_view text);

    // Value with one enclosing pair of double quotes removed.
    // Throws std::runtime_error "Map key '<key>' not found".
    std::string get(const std::string& key) const;
    bool has(const std::string& key) const;
    // Stores the value in quotes when it holds a blank; memory only.
    void set(const std::string& key, const std::string& value);

    std::string serialize() const;
    // Replaces the file atomically (temporary file, fsync, rename), so a power
    // cut leaves either the old or the new content. False when the file could
    // not be replaced (errno tells why); the old file is then untouched.
    bool save() const;
    // Every later save writes the file with exactly `mode` (files that hold
    // secrets). Without it an existing file keeps its mode and a new one gets
    // what a plain create would give it.
    void setFileMode(mode_t mode) { fileMode_ = mode; }

    // Removes the temporary files that saves of `path` interrupted by a crash
    // or a power cut left beside it.
    static void removeLeftovers(const std::string& path);

private:
    // Byte-wise (unsigned) ordering of keys.
    struct ByteLess {
        bool operator()(const std::string& a, const std::string& b) const;
    };

    std::string path_;
    std::string module_;
    std::map<std::string, std::string, ByteLess> entries_;
    std::optional<mode_t> fileMode_;

    void parse(std::string_view text);
};

// A setting's value as a whole number from `lowest` to `highest`: decimal
// digits only, no sign and no blank; nothing for any other text.
std::optional<unsigned long> wholeNumber(std::string_view text, unsigned long lowest, unsigned long highest);
