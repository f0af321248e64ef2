// kivstatus --status cell|eth|sys|wifi|loc|agent|all [--pretty]
// Prints the router's status as one JSON document on standard output, or
// {"msg":"..."} when it cannot be made. Exit status 0 or 1.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "manager.h"
#include "status_source.h"

namespace {

const char* const USAGE = "usage: --status [cell|eth|sys|wifi|all] [--pretty] \n";

// Everything goes to standard output; a write that fails is a failed run.
int emit(const std::string& text, int status) {
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    return std::fflush(stdout) == 0 && written ? status : 1;
}

// The area words of the command line and the document members each gives,
// in the order they are gathered.
struct AreaChoice {
    const char* word;
    std::vector<const char*> members;
};
// clang-format off
const AreaChoice AREAS[] = {
    {"cell", {"cellular"}},
    {"eth", {"ethernet"}},
    {"sys", {"system"}},
    {"wifi", {"wifi"}},
    {"loc", {"loc"}},
    {"agent", {"agent"}},
    {"all", {"cellular", "system", "ethernet", "wifi"}},
};
// clang-format on

std::unique_ptr<Manager> managerFor(const std::string& member) {
    if (member == "cellular") return std::make_unique<CellManager>();
    if (member == "ethernet") return std::make_unique<EthManager>();
    if (member == "system") return std::make_unique<SysManager>();
    if (member == "wifi") return std::make_unique<WifiManager>();
    if (member == "agent") return std::make_unique<AgentManager>();
    return std::make_unique<LocManager>();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return emit(USAGE, 1);
    if (std::string(argv[1]) != "--status") return emit(std::string("Invalid option\n") + USAGE, 1);
    if (argc < 3) return emit(errorObject("Missing status area after --status") + "\n", 1);

    const std::string area = argv[2];
    const AreaChoice* choice = nullptr;
    for (const AreaChoice& c : AREAS) {
        if (area == c.word) choice = &c;
    }
    if (choice == nullptr) return emit(USAGE, 1);
    const bool pretty = argc >= 4 && std::string(argv[3]) == "--pretty";

    try {
        nlohmann::json document = nlohmann::json::object();
        for (const char* member : choice->members) {
            document[member] = nlohmann::json::parse(managerFor(member)->getStatus(pretty));
        }
        return emit(jsonText(document, pretty) + "\n", 0);
    } catch (const std::exception& e) {
        return emit(errorObject(e.what()) + "\n", 1);
    } catch (...) {
        return emit(errorObject("Unknown failure") + "\n", 1);
    }
}
