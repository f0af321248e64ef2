/*
 * Builds the "system" area from two status-script queries, "sys" and "ports". Both queries run
 * before either status is checked, and a non-zero status on either gives "{}" rather than an
 * error. The seven sys fields and binary_output are always present, as "N/A" when they are
 * missing; the optional port members appear only when the ports answer has them.
 */
#include "manager.h"
#include "status_source.h"

namespace {

// clang-format off
const FieldName SYS_FIELDS[] = {
    {"firmware_version", "Firmware Version"},
    {"profile", "Profile"},
    {"serial_number", "Serial Number"},
    {"supply_voltage", "Supply Voltage"},
    {"temperature", "Temperature"},
    {"time", "Time"},
    {"uptime", "Uptime"},
};
// clang-format on

// Which of these a router has depends on its model and expansion boards.
// clang-format off
const FieldName OPTIONAL_PORT_FIELDS[] = {
    {"binary_input", "Binary Input"},
    {"binary_input_0", "Binary Input 0"},
    {"binary_input_1", "Binary Input 1"},
    {"expansion_port", "Expansion Port"},
    {"expansion_port_1", "Expansion Port 1"},
    {"expansion_port_2", "Expansion Port 2"},
};
// clang-format on

}  // namespace

std::string SysManager::getStatus(bool pretty) {
    const ProcessResult sysRun = runStatusQuery("sys");
    const ProcessResult portsRun = runStatusQuery("ports");
    // Checked before any parsing, so a failed query's output is never parsed.
    if (sysRun.status != 0 || portsRun.status != 0) return "{}";

    const nlohmann::json sys = parseAnswer(sysRun.output);
    const nlohmann::json ports = parseAnswer(portsRun.output);

    nlohmann::json system = nlohmann::json::object();
    copyFields(system, sys, SYS_FIELDS);
    system["binary_output"] = copyField(ports, "Binary Output");
    // Unlike copyField, a member missing here is left out rather than written as "N/A", and a
    // ports answer that is not an object adds none.
    if (ports.is_object()) {
        for (const FieldName& f : OPTIONAL_PORT_FIELDS) {
            const auto it = ports.find(f.displayName);
            if (it != ports.end()) system[f.member] = *it;
        }
    }
    return jsonText(system, pretty);
}
