// The watchdog's own reader of the agent's settings file. Whatever the file
// holds, the value it finds is one line's, and the extra sleep is read only
// from digits. On a file as the agent's store writes it, the watchdog and
// the agent read the same MOD_KIVCLIENT_SLEEP.
#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "settings_reader.h"
#include "settings_store.h"

namespace {

const char* const SLEEP = "MOD_KIVCLIENT_SLEEP";

unsigned int watcherSleep(const std::string& text) {
    FILE* file = ::fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (file == nullptr) return 0;  // an empty text: fmemopen refuses a size of 0
    const unsigned int sleep = settings_get_uint(file, SLEEP);
    std::fclose(file);
    return sleep;
}

void checkLookup(const std::string& text) {
    FILE* file = ::fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (file == nullptr) return;
    const char* value = settings_lookup(file, SLEEP);
    std::string found = value == nullptr ? std::string() : std::string(value);
    const unsigned int sleep = settings_get_uint(file, SLEEP);
    std::fclose(file);
    if (value == nullptr) {
        check(sleep == 0, "a sleep without a line");
        return;
    }
    check(found.size() < SETTINGS_LINE_MAX && found.find_first_of("\r\n") == std::string::npos,
          "value reaches past its line", found);
    if (sleep == 0) return;
    // The number is the first digits of the value, after blanks and a "+".
    const auto start = found.find_first_not_of(" \t\n\v\f\r+");
    const auto end = found.find_first_not_of("0123456789", start);
    const std::string digits = found.substr(start, end == std::string::npos ? std::string::npos : end - start);
    check(wholeNumber(digits, 0, UINT_MAX) == sleep, "sleep read otherwise", found);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    static MemoryFile file;
    const std::string text(reinterpret_cast<const char*>(bytes), size);
    checkLookup(text);
    check(watcher_read_settings(file.holding(text).c_str()) == watcherSleep(text), "file and stream read otherwise");

    // The agent's store writes one line per key. Where its own reading gives
    // a number, the watchdog's must give the same (lines longer than the
    // watchdog's buffer are read in pieces, and left out here).
    const SettingsStore store(file.holding(text), "kivclient");
    const std::string saved = store.serialize();
    size_t longest = 0;
    for (size_t start = 0; start < saved.size();) {
        const size_t end = saved.find('\n', start);
        longest = std::max(longest, end - start);
        start = end + 1;
    }
    if (longest + 2 >= SETTINGS_LINE_MAX) return 0;
    const unsigned int watcher = watcherSleep(saved);
    if (!store.has("sleep")) {
        check(watcher == 0, "watchdog found a sleep the agent has not", saved);
        return 0;
    }
    const auto agent = wholeNumber(store.get("sleep"), 0, UINT_MAX);
    if (agent) check(watcher == *agent, "watchdog and agent read another sleep", saved);
    return 0;
}
