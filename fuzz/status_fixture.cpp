/*
 * Runs the status areas against answers kept in memory, keyed by program and arguments, so a fuzz
 * input decides each source's output, status and truncation. resetSources empties the map and
 * installs answerFromMemory as the runner. statusQuery, supplicantDump and gpsPage then reach the
 * entries, which fillAnswer or locationWithOnly set. areaStatus runs an area's getStatus in both
 * forms and checks what it prints or throws.
 */
#include "status_fixture.h"

#include <exception>
#include <map>
#include <vector>

#include "fuzz_support.h"

namespace {

// Shared by every accessor and by the runner, and cleared by resetSources at the start of each
// input, so no answer outlives its input.
std::map<std::string, SourceAnswer> answers;

// Program and arguments are joined by newlines, so the status script asked "lan 1" is found under
// the script path, a newline, then "lan 1".
std::string sourceKey(const std::string& program, const std::vector<std::string>& args) {
    std::string key = program;
    for (const std::string& arg : args) key += "\n" + arg;
    return key;
}

// A source nobody answered fails with status 1 and no output. An answer over its cap keeps its
// status but is marked truncated and cut to limits.maxOutput bytes.
ProcessResult answerFromMemory(const std::string& program, const std::vector<std::string>& args,
                               const RunLimits& limits) {
    ProcessResult run;
    const auto it = answers.find(sourceKey(program, args));
    if (it == answers.end()) {
        run.status = 1;
        return run;
    }
    run.output = it->second.output;
    run.status = it->second.status;
    if (it->second.overCap) {
        run.truncated = true;
        run.output.resize(std::min(run.output.size(), limits.maxOutput));
    }
    return run;
}

// Display names the areas copy or test, and some they do not know.
const char* const DISPLAY_NAMES[] = {
    "IP Address",
    "IPv6 Address",
    "MAC Address",
    "Rx Data",
    "Tx Data",
    "Bridged",
    "SIM Card",
    "PLMN",
    "LAC",
    "Cell",
    "Channel",
    "Operator",
    "Registration",
    "Signal Quality",
    "Signal Strength",
    "Technology",
    "Manufacturer",
    "Model",
    "Revision",
    "Firmware Version",
    "Profile",
    "Serial Number",
    "Supply Voltage",
    "Temperature",
    "Time",
    "Uptime",
    "Binary Output",
    "Binary Input",
    "Binary Input 0",
    "Expansion Port 2",
    "Other",
};

// Past depth 2 only choices 0 to 4 can come up, and all of them are scalars, so arrays and
// one-member objects nest at most three deep.
nlohmann::json someValue(FuzzedDataProvider& data, int depth) {
    switch (data.ConsumeIntegralInRange(0, depth > 2 ? 4 : 6)) {
        case 0:
            return data.ConsumeRandomLengthString(32);
        case 1:
            return "Unassigned";
        case 2:
            return data.ConsumeIntegral<int64_t>();
        case 3:
            return data.ConsumeFloatingPoint<double>();
        case 4:
            return data.PickValueInArray({nlohmann::json(nullptr), nlohmann::json(true), nlohmann::json(false),
                                          nlohmann::json("00:00:00:00:00:00")});
        case 5:
            return nlohmann::json::array({someValue(data, depth + 1), someValue(data, depth + 1)});
        default:
            return nlohmann::json::object({{data.PickValueInArray(DISPLAY_NAMES), someValue(data, depth + 1)}});
    }
}

}  // namespace

void resetSources() {
    answers.clear();
    setSourceRunner(answerFromMemory);
}

// operator[] adds a default answer (status 1) for a key not yet there; map references stay valid,
// so callers can fill the returned entry.
SourceAnswer& statusQuery(const std::string& word) { return answers[sourceKey(STATUS_SCRIPT, {word})]; }
SourceAnswer& supplicantDump() { return answers[sourceKey("cat", {SUPPLICANT_DUMP})]; }
SourceAnswer& gpsPage() { return answers[sourceKey(GPS_PAGE, {})]; }

void fillAnswer(SourceAnswer& answer, FuzzedDataProvider& data, bool structured) {
    // One draw in eight fails with status 256, and one in 32 passes the cap.
    answer.status = data.ConsumeIntegralInRange(0, 7) == 0 ? 256 : 0;
    answer.overCap = data.ConsumeIntegralInRange(0, 31) == 0;
    if (!structured) {
        answer.output = data.ConsumeRandomLengthString(2048);
        return;
    }
    nlohmann::json object = nlohmann::json::object();
    const int members = data.ConsumeIntegralInRange(0, 12);
    // A name drawn twice keeps its last value, so the object may have fewer members than were
    // drawn.
    for (int i = 0; i < members; ++i) object[data.PickValueInArray(DISPLAY_NAMES)] = someValue(data, 0);
    // replace keeps dump from throwing on random strings that are not UTF-8.
    answer.output = object.dump(data.ConsumeBool() ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json areaStatus(Manager& area) {
    std::string compact;
    std::string pretty;
    try {
        compact = area.getStatus(false);
        // Each call runs the sources again, and both calls see the same answers, so the two texts
        // must agree.
        pretty = area.getStatus(true);
    } catch (const std::exception& e) {
        // What the program prints then: one valid JSON object with "msg".
        const nlohmann::json error = nlohmann::json::parse(errorObject(e.what()), nullptr, false);
        check(error.is_object() && error.size() == 1 && error.contains("msg"), "error object", errorObject(e.what()));
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    const nlohmann::json parsed = nlohmann::json::parse(compact, nullptr, false);
    check(!parsed.is_discarded() && parsed.is_object(), "area text is no JSON object", compact);
    // The texts are compared after parsing, so only their spacing may differ.
    check(nlohmann::json::parse(pretty, nullptr, false) == parsed, "indented text differs", pretty);
    return parsed;
}

nlohmann::json locationWithOnly(SourceAnswer& source, const char* member, FuzzedDataProvider& data) {
    source.status = data.ConsumeIntegralInRange(0, 15) == 0 ? 256 : 0;
    source.overCap = data.ConsumeIntegralInRange(0, 63) == 0;
    // Takes every remaining byte, so this must be the input's last draw.
    source.output = data.ConsumeRemainingBytesAsString();
    LocManager area;
    const nlohmann::json loc = areaStatus(area);
    if (loc.is_discarded()) {
        check(source.overCap, "location failed without a bound passed");
        return loc;
    }
    for (const auto& other : loc.items()) {
        if (other.key() != member) check(other.value().empty(), "sources that failed gave values", loc.dump());
    }
    return loc;
}
