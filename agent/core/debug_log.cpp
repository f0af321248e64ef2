#include "debug_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "own_files.h"
#include "paths.h"
#include "seams.h"
#include "unique_fd.h"

bool debug_on = false;

namespace {

std::string timeText() {
    const time_t now = seams().clock();
    char buf[64];
    // ctime_r renders exactly like ctime() without touching its static buffer.
    if (::ctime_r(&now, buf) == nullptr) return std::string();
    buf[std::strcspn(buf, "\r\n")] = '\0';
    return buf;
}

// The file trace counts only when root (the agent's user) switched it on in a
// directory no other account can write to: any account can make /tmp/kivc,
// and the trace holds the device password and every token.
bool fileTraceOn() {
    struct stat sw {};
    if (::lstat(DEBUG_SWITCH_FILE.c_str(), &sw) != 0 || sw.st_uid != ::geteuid()) return false;
    return isOwnDirectory(DEBUG_DIR);
}

}  // namespace

bool debugEnabled() { return debug_on || fileTraceOn(); }

namespace {

void writeLine(std::string_view head, std::string_view tail, bool toFile) {
    std::string line = timeText();
    line.reserve(line.size() + 3 + head.size() + tail.size() + 1);
    line.append(" : ").append(head).append(tail).append("\n");
    if (debug_on) {
        // A closed or full standard output loses the line, nothing more.
        (void)std::fwrite(line.data(), 1, line.size(), stdout);
        (void)std::fflush(stdout);
    }
    if (toFile) {
        // Root-only, as it holds secrets; never appended through a link.
        const UniqueFd fd(
            ::open(DEBUG_OUTPUT_FILE.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd) {
            ::fchmod(fd.get(), 0600);  // also a file made by an older agent
            (void)writeAll(fd.get(), line);
        }
    }
}

}  // namespace

void debugLog(const std::string& message) { debugLog(message, std::string_view()); }

void debugLog(std::string_view head, std::string_view tail) {
    const bool toFile = fileTraceOn();
    if (!debug_on && !toFile) return;
    writeLine(head, tail, toFile);
}

bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) != -1; }

std::string encodeQueryValue(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() * 3);
    for (const unsigned char c : text) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           std::strchr("!'()*~", c) != nullptr;
        if (plain && c != '\0') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        }
    }
    return out;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string decodeQueryValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        const int high = value[i] == '%' && i + 2 < value.size() ? hexDigit(value[i + 1]) : -1;
        const int low = high >= 0 ? hexDigit(value[i + 2]) : -1;
        if (low >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += value[i];
        }
    }
    return out;
}

std::string_view cutAtCharacter(std::string_view text, size_t most) {
    if (text.size() <= most) return text;
    size_t cut = most;
    // Step back over UTF-8 continuation bytes (10xxxxxx) to the start of the
    // character they belong to. Three steps at most: a character has four
    // bytes at most.
    for (int step = 0; step < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80; ++step) --cut;
    return text.substr(0, cut);
}
