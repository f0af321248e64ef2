/*
 * Checks names against fixed ASCII character sets; module names allow neither dots nor dashes, so
 * none can begin like a command-line option.
 */
#include "commands/names.h"

namespace {

bool isLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool isSafeName(const std::string& name, bool mayBeEmpty) {
    if (name.empty()) return mayBeEmpty;
    // These pass the character test, yet as paths they name the current or parent directory.
    if (name == "." || name == "..") return false;
    for (const char c : name) {
        if (!isLetterOrDigit(c) && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

bool isModuleName(const std::string& name) {
    if (name.empty() || name.size() > 24) return false;
    for (const char c : name) {
        if (!isLetterOrDigit(c) && c != '_') return false;
    }
    return true;
}
