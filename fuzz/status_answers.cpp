// The status script's answers as the cellular, Ethernet, system and WiFi
// areas read them. The script is the router's, and it may answer anything.
// Each area must print one JSON object (or, for a failure, a valid error
// object), and every member it copies holds either "N/A" or a value the
// script gave, with its type: nothing made up, nothing mixed between areas.
#include <nlohmann/json.hpp>

#include <vector>

#include "fuzz_support.h"
#include "status_fixture.h"

namespace {

const char* const WORDS[] = {"mobile", "mwan", "module", "lan 1", "lan 2", "lan 3", "sys", "ports", "wifi"};

// The members of the parsed answers to `words`, each value with its type.
std::vector<nlohmann::json> answeredValues(std::initializer_list<const char*> words) {
    std::vector<nlohmann::json> values;
    for (const char* word : words) {
        const nlohmann::json answer = nlohmann::json::parse(statusQuery(word).output, nullptr, false);
        if (!answer.is_object()) continue;
        for (const auto& member : answer.items()) values.push_back(member.value());
    }
    return values;
}

bool succeeded(std::initializer_list<const char*> words) {
    for (const char* word : words) {
        const SourceAnswer& answer = statusQuery(word);
        if (answer.status != 0 || answer.overCap) return false;
    }
    return true;
}

void checkCopied(const nlohmann::json& area, const std::vector<nlohmann::json>& given, const char* computed) {
    for (const auto& member : area.items()) {
        if (member.key() == computed) continue;
        const nlohmann::json& value = member.value();
        if (value == "N/A") continue;
        bool found = false;
        for (const nlohmann::json& v : given) found = found || v == value;
        check(found, "member holds a value the script did not give", area.dump());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider data(bytes, size);
    resetSources();
    const bool structured = data.ConsumeBool();
    for (const char* word : WORDS) fillAnswer(statusQuery(word), data, structured);

    CellManager cell;
    const nlohmann::json cellular = areaStatus(cell);
    if (!cellular.is_discarded()) {
        if (!succeeded({"mobile", "mwan", "module"}))
            check(cellular.empty(), "cellular of a failed query", cellular.dump());
        if (!cellular.empty()) {
            check(cellular["connected"].is_boolean(), "connected", cellular.dump());
            checkCopied(cellular, answeredValues({"mobile", "mwan", "module"}), "connected");
        }
    }

    EthManager eth;
    const nlohmann::json ethernet = areaStatus(eth);
    if (!ethernet.is_discarded()) {
        if (!succeeded({"lan 1"})) check(ethernet.empty(), "ethernet of a failed query", ethernet.dump());
        const std::vector<nlohmann::json> given = answeredValues({"lan 1", "lan 2", "lan 3"});
        for (const auto& port : ethernet.items()) {
            check(port.key() == "eth0" || port.key() == "eth1" || port.key() == "eth2", "port name", port.key());
            checkCopied(port.value(), given, "");
        }
    }

    SysManager sys;
    const nlohmann::json system = areaStatus(sys);
    if (!system.is_discarded()) {
        if (!succeeded({"sys", "ports"})) check(system.empty(), "system of a failed query", system.dump());
        checkCopied(system, answeredValues({"sys", "ports"}), "");
    }

    WifiManager wifiArea;
    const nlohmann::json wifi = areaStatus(wifiArea);
    // A failed WiFi query fails the whole report.
    if (statusQuery("wifi").status != 0) check(wifi.is_discarded(), "failed WiFi query reported");
    if (!wifi.is_discarded()) checkCopied(wifi, answeredValues({"wifi"}), "");
    return 0;
}
