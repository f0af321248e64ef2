// Settings files as the agent's store reads them. Other tools of the router
// write these files, so any text may be there. What the store saves must
// read back to the same entries, get() must hand out each value by the
// quoting rule, set() followed by a save and a new read must give the value
// back, and a number setting is read only from plain digits.
#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <string>

#include "fuzz_support.h"
#include "settings_store.h"

namespace {

const std::string MODULE = "kivclient";
const std::string PREFIX = "MOD_KIVCLIENT_";

std::string lowerAscii(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// Every line of a saved file names one entry; each must be found by get()
// under its key, with one pair of enclosing quotes taken off.
void checkEntries(const SettingsStore& store, const std::string& saved) {
    std::string::size_type start = 0;
    while (start < saved.size()) {
        const auto end = saved.find('\n', start);
        check(end != std::string::npos, "saved file ends without a line end", saved);
        const std::string line = saved.substr(start, end - start);
        start = end + 1;
        check(line.compare(0, PREFIX.size(), PREFIX) == 0, "saved line without the module prefix", line);
        const auto eq = line.find('=');
        check(eq != std::string::npos, "saved line without =", line);
        const std::string key = lowerAscii(line.substr(PREFIX.size(), eq - PREFIX.size()));
        std::string value = line.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        check(store.has(key) && store.get(key) == value, "entry not found as saved", line);

        // A number setting: plain digits only, and then exactly their value.
        const auto number = wholeNumber(value, 0, ULONG_MAX);
        if (number) {
            const auto digits = value.find_first_not_of('0');
            check(std::to_string(*number) == (digits == std::string::npos ? "0" : value.substr(digits)),
                  "number read otherwise", value);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    static MemoryFile file;
    FuzzedDataProvider data(bytes, size);
    const std::string newKey = lowerAscii(data.ConsumeRandomLengthString(16));
    const std::string newValue = data.ConsumeRandomLengthString(64);
    const std::string text = data.ConsumeRemainingBytesAsString();

    SettingsStore read(file.holding(text), MODULE);
    const std::string saved = read.serialize();
    checkEntries(read, saved);

    // What was saved reads back to the same entries.
    SettingsStore again(file.holding(saved), MODULE);
    check(again.serialize() == saved, "save and read changed the entries", saved);

    // A value set, saved and read again comes back from get(), when the file
    // can hold it: one line, and a value that quoting does not make ambiguous
    // (without a blank it is written as it is, so enclosing quotes of its own
    // are taken off when read).
    const bool oneLine = newKey.find_first_of("=\n") == std::string::npos && newValue.find('\n') == std::string::npos;
    const bool selfQuoted = newValue.size() >= 2 && newValue.front() == '"' && newValue.back() == '"';
    if (oneLine && (newValue.find(' ') != std::string::npos || !selfQuoted)) {
        again.set(newKey, newValue);
        const SettingsStore reread(file.holding(again.serialize()), MODULE);
        check(reread.has(newKey) && reread.get(newKey) == newValue, "set value not read back", newKey + "=" + newValue);
    }
    return 0;
}
