// The GPS page as the location area reads it: the output of a program of
// the router, any bytes. There is a position only when a "Latitude" comes
// before a "Longitude"; each is the text after the last ":" of its line.
#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "status_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider data(bytes, size);
    resetSources();
    SourceAnswer& page = gpsPage();
    const nlohmann::json loc = locationWithOnly(page, "gps", data);
    if (loc.is_discarded()) return 0;
    const auto latitude = page.output.find("Latitude");
    const bool position = page.status == 0 && latitude != std::string::npos &&
                          page.output.find("Longitude", latitude) != std::string::npos;
    if (!position) {
        check(loc["gps"].empty(), "a position without Latitude and Longitude", loc.dump());
        return 0;
    }
    check(loc["gps"].size() == 2, "gps members", loc.dump());
    for (const char* member : {"lat", "long"}) {
        const std::string value = loc["gps"][member].get<std::string>();
        check(value.find_first_of(":\n") == std::string::npos, "coordinate reaches past its field", value);
    }
    return 0;
}
