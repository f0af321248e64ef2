// Whatever the sources print, kivstatus ends promptly with the document
// (exit 0) or the error object (exit 1), as valid JSON on one line.
#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "unit/case_name.h"

namespace status_e2e {
namespace {

// Each query, including the three LAN indexes, is answered with the same bad text.
const std::vector<std::string> QUERIES = {"mobile", "mwan", "module", "lan 1", "lan 2",
                                          "lan 3",  "sys",  "ports",  "wifi"};
// The order here matches the digits of Bad::exits: character i is the expected exit for AREAS[i].
const std::vector<std::string> AREAS = {"cell", "eth", "sys", "wifi", "loc", "all"};
// Keys appear sorted because nlohmann::json objects are ordered maps, so a successful document
// must list exactly these members in this order.
const std::map<std::string, std::vector<std::string>> MEMBERS = {
    {"cell", {"cellular"}}, {"eth", {"ethernet"}}, {"sys", {"system"}},
    {"wifi", {"wifi"}},     {"loc", {"loc"}},      {"all", {"cellular", "ethernet", "system", "wifi"}}};

struct Bad {
    const char* name;
    std::string text;   // every source prints it
    std::string exits;  // expected exit per area: cell eth sys wifi loc all
};

// Builds one JSON object exactly total bytes long. The 9-byte head and 21-byte tail leave total -
// 30 'c' characters, so for 1 MiB that is 1048546.
std::string hugeValue(size_t total) {
    const std::string head = "{\"Cell\":\"";
    const std::string tail = "\",\"MAC Address\":\"00\"}";
    return head + std::string(total - head.size() - tail.size(), 'c') + tail;
}

// Balanced arrays depth deep, for example nested(2) is "[[]]", used to test nesting limits.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Makes gtest print a parameter by its name instead of its bytes.
void PrintTo(const Bad& bad, std::ostream* os) { *os << bad.name; }

class BadInput : public StatusTest, public testing::WithParamInterface<Bad> {};

TEST_P(BadInput, EndsWithDocumentOrErrorObject) {
    const Bad& bad = GetParam();
    // Every source, including the supplicant dump and the GPS page, prints the same text.
    for (const auto& q : QUERIES) answer(q, bad.text);
    supplicantDump(bad.text);
    gpsPage(bad.text);
    for (size_t i = 0; i < AREAS.size(); ++i) {
        for (const bool pretty : {false, true}) {
            const std::string& area = AREAS[i];
            std::vector<std::string> args{"--status", area};
            if (pretty) args.push_back("--pretty");
            const auto r = kivstatus(args);
            ASSERT_FALSE(r.timedOut) << area;
            ASSERT_TRUE(WIFEXITED(r.status)) << area << " status " << r.status;
            // The digit for this area, converted from a char to an int.
            EXPECT_EQ(WEXITSTATUS(r.status), bad.exits[i] - '0') << area;
            EXPECT_EQ(r.err, "") << area;
            ASSERT_FALSE(r.out.empty()) << area;
            EXPECT_EQ(r.out.back(), '\n') << area;
            nlohmann::json doc;
            ASSERT_NO_THROW(doc = nlohmann::json::parse(r.out)) << area << ": " << r.out.substr(0, 300);
            ASSERT_TRUE(doc.is_object()) << area;
            if (WEXITSTATUS(r.status) == 1) {
                EXPECT_EQ(doc.size(), 1u) << area;
                EXPECT_TRUE(doc.contains("msg") && doc["msg"].is_string()) << area;
                // The error object stays on one line even with --pretty.
                EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << area;  // one line, pretty or not
            } else {
                std::vector<std::string> members;
                for (const auto& item : doc.items()) members.push_back(item.key());
                EXPECT_EQ(members, MEMBERS.at(area)) << area;
            }
        }
    }
}

// A "Null" answer gives exit 0 in every area, while an empty array fails only the cellular area
// and "all".
INSTANTIATE_TEST_SUITE_P(
    Sources, BadInput,
    testing::Values(
        Bad{"NotJson", "Operator: Vodafone\nCell: 0A1B\n", "111111"}, Bad{"Empty", "", "111111"},
        Bad{"TwoDocuments", "{}{}", "111111"}, Bad{"Array", "[1,2]", "110001"}, Bad{"EmptyArray", "[]", "100001"},
        Bad{"Number", "42", "110001"}, Bad{"String", "\"Unassigned\"", "110001"}, Bad{"Null", "null", "000000"},
        Bad{"NumberInsteadOfObjectValue", R"({"IP Address":{"v":1},"MAC Address":[0],"Cell":1e308})", "000000"},
        Bad{"CrLf", "{\"IP Address\":\"Unassigned\",\r\n\"IPv6 Address\":\"Unassigned\"}\r\n", "000000"},
        Bad{"BinaryBytes", std::string("\x00\xff\xfe\x01{\x80}\n", 8), "111111"},
        Bad{"NulInsideObject", std::string("{\"Cell\":\"a\0b\"}", 14), "111111"},
        Bad{"BadUtf8InString", "{\"Cell\":\"\xc3\x28\"}\nbssid=\xff\nLatitude:\xfe\nLongitude:\xc0\n", "111111"},
        Bad{"Overflow", "{\"Cell\":1e400}", "111111"}, Bad{"DeepNesting", nested(200000), "111111"},
        Bad{"DeepInsideObject", "{\"Cell\":" + nested(100000) + "}", "111111"},
        Bad{"HugeGarbage", std::string(8 << 20, 'x'), "111111"},
        // Sources are capped at 1 MiB: an answer of exactly that much is read
        // whole, one byte more and no area reports.
        Bad{"HugeValue", hugeValue(1 << 20), "000000"}, Bad{"HugeValueOverTheCap", hugeValue((1 << 20) + 1), "111111"}),
    CaseName());

// Text from the plain sources that is not UTF-8 is replaced, not fatal.
TEST_F(StatusTest, BinaryBytesInDumpAndGpsPageStillGiveADocument) {
    // Ten bytes, so the embedded NUL is included instead of ending the string.
    supplicantDump(std::string("bssid=\xff\x00\xfe\n", 10));
    // The literal is split so that '7' is not taken as another hex digit of \xe9.
    gpsPage(
        "Latitude: 4\xe9"
        "7.5\nLongitude: \x80\n");
    const auto r = kivstatus({"--status", "loc"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "{\"loc\":{\"cellular\":{},\"gps\":{\"lat\":\" 4\xef\xbf\xbd"
              "7.5\",\"long\":\" \xef\xbf\xbd\"},"
              "\"wifi\":{\"bssid\":\"\xef\xbf\xbd\\u0000\xef\xbf\xbd\"}}}\n");
}

}  // namespace
}  // namespace status_e2e
