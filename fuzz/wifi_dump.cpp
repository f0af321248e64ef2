// The WiFi supplicant's dump as the location area reads it: a text file of
// the router, any bytes. The BSSID is the text after the last "=" of the
// last line that mentions "bssid": one line's text, never more.
#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "status_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider data(bytes, size);
    resetSources();
    SourceAnswer& dump = supplicantDump();
    const nlohmann::json loc = locationWithOnly(dump, "wifi", data);
    if (loc.is_discarded()) return 0;
    if (dump.status != 0) {
        check(loc["wifi"].empty(), "a failed dump gave a BSSID", loc.dump());
        return 0;
    }
    const bool mentioned = dump.output.find("bssid") != std::string::npos;
    check(loc.contains("wifi") == mentioned, "wifi member without a bssid line", loc.dump());
    if (!mentioned) return 0;
    check(loc["wifi"].size() == 1, "wifi members", loc.dump());
    const std::string bssid = loc["wifi"]["bssid"].get<std::string>();
    check(bssid.find_first_of("=\n") == std::string::npos, "BSSID reaches past its field", bssid);
    return 0;
}
