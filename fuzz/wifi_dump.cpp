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
    dump.status = data.ConsumeIntegralInRange(0, 15) == 0 ? 256 : 0;
    dump.overCap = data.ConsumeIntegralInRange(0, 63) == 0;
    dump.output = data.ConsumeRemainingBytesAsString();

    LocManager area;
    const nlohmann::json loc = areaStatus(area);
    if (loc.is_discarded()) {
        check(dump.overCap, "location failed without a bound passed");
        return 0;
    }
    check(loc["cellular"].empty() && loc["gps"].empty(), "sources that failed gave values", loc.dump());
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
