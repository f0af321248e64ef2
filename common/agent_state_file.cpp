#include "agent_state_file.h"

#include <fcntl.h>

#include <cstdlib>
#include <string>

#include "unique_fd.h"

std::optional<unsigned long long> processStartTime(long pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    // A line of a few hundred bytes; the program name in it is at most 16.
    constexpr std::size_t MAX_STAT = 4096;
    const auto text = readAtMost(fd.get(), MAX_STAT);
    // The name (field 2) is in parentheses and may hold blanks and
    // parentheses itself: the fields after it start after the last ')'.
    const auto close = text ? text->rfind(')') : std::string::npos;
    if (close == std::string::npos) return std::nullopt;
    // Field 3 follows the ')', so field 22 is the 20th after it.
    std::size_t at = close + 1;
    for (int field = 3; field < 22; ++field) {
        at = text->find(' ', at + 1);
        if (at == std::string::npos) return std::nullopt;
    }
    const char* start = text->c_str() + at + 1;
    char* end = nullptr;
    const unsigned long long ticks = std::strtoull(start, &end, 10);
    if (end == start) return std::nullopt;
    return ticks;
}
