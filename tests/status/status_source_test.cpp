// The rules every status area shares: the bounds on a source's run, the
// field copy rule, the member test, splitString, the error object and the
// nesting guard.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "status_source.h"

namespace {

using nlohmann::json;

using namespace std::chrono_literals;

// Over either bound a source gives no answer at all, not a failed query: the
// failure names the source and the bound that ended it.
TEST(RunSource, OverABoundRaisesAFailureNamingTheSourceAndTheBound) {
    // A 300 ms time bound and a 1000-byte output cap.
    const RunLimits limits{300ms, 1000, true};
    // The second and third cases end the script's own output early or exit at once. They still hit
    // the time bound, because a closed descriptor or a background sleep keeps the run from ending.
    const struct {
        const char* script;
        const char* bound;
    } cases[] = {
        {"sleep 30", "no end within the time bound of 300 ms"},
        {"echo '{}'; exec >&-; sleep 30", "no end within the time bound of 300 ms"},
        {"sleep 30 & echo '{}'", "no end within the time bound of 300 ms"},
        {"head -c 1001 /dev/zero", "output over the cap of 1000 bytes"},
        // Ended at the cap, long before the time bound.
        {"cat /dev/zero; sleep 30", "output over the cap of 1000 bytes"},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        try {
            // The message joins "Status source ", the program and its arguments with blanks, then
            // ": " and the bound.
            runSource("/bin/sh", {"-c", c.script}, limits);
            ADD_FAILURE() << c.script << ": no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), "Status source /bin/sh -c " + std::string(c.script) + ": " + c.bound);
        }
        // 3 s is far over 300 ms, so cap cases have to end at the cap and time cases near the
        // bound.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.script;
    }
}

TEST(RunSource, WithinTheBoundsGivesTheRunAsItIs) {
    const RunLimits limits{5s, 1000, true};
    // Exactly 1000 bytes equals the cap and is still within it. Exit code 3 shows up as wait
    // status 3 << 8 = 768.
    const ProcessResult full = runSource("/bin/sh", {"-c", "head -c 1000 /dev/zero; exit 3"}, limits);
    EXPECT_EQ(full.status, 3 << 8) << "a failed query stays a failed query";
    EXPECT_EQ(full.output, std::string(1000, '\0'));
    // A program that cannot be started is no exception: it gives status 256, exit code 1, like any
    // failed query.
    EXPECT_EQ(runSource("kiv-no-such-source", {}, limits).status, 256);
}

TEST(CopyField, CopiesTheValueWithItsJsonType) {
    const json answer = json::parse(R"({"s":"x","i":-7,"f":41.5,"b":false,"n":null,"a":[1,"2"],"o":{"k":"v"},"e":""})");
    for (const char* name : {"s", "i", "f", "b", "n", "a", "o", "e"}) {
        // Each value keeps its JSON type, so the integer -7, false, null and the empty string come
        // back as they are, not as text.
        EXPECT_EQ(copyField(answer, name), answer.at(name)) << name;
    }
    // Display names are matched exactly.
    EXPECT_EQ(copyField(json::parse(R"({"IP Address":"1"})"), "IP address"), "N/A");
}

TEST(CopyField, NotApplicableWhenMissingOrTheAnswerIsNoObject) {
    for (const char* text : {"{}", R"({"other":1})", "null", "[]", R"([{"Cell":"1"}])", "3", R"("Cell")", "true"}) {
        // "N/A" covers a missing member, null, and every non-object answer, an array of objects
        // included.
        EXPECT_EQ(copyField(json::parse(text), "Cell"), "N/A") << text;
    }
}

TEST(TestedMember, ObjectOrNullAnswersAreReadOthersRaiseTheLibraryError) {
    const json answer = json::parse(R"({"MAC Address":"00:00:00:00:00:00"})");
    // A found member comes back as a pointer to the value. A missing member or a null answer gives
    // nullptr, and other non-objects throw type_error.
    ASSERT_NE(testedMember(answer, "MAC Address"), nullptr);
    EXPECT_EQ(*testedMember(answer, "MAC Address"), "00:00:00:00:00:00");
    EXPECT_EQ(testedMember(answer, "IP Address"), nullptr);
    EXPECT_EQ(testedMember(json(), "IP Address"), nullptr);
    for (const char* text : {"[]", "[1]", "0", R"("x")", "false"}) {
        EXPECT_THROW(testedMember(json::parse(text), "IP Address"), json::type_error) << text;
    }
}

TEST(SplitString, ReadsPiecesTheWayLinesAreRead) {
    const struct {
        std::string text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a=b", {"a", "b"}},
        {"a=", {"a"}},
        {"=", {""}},
        {"=a", {"", "a"}},
        {"a==b", {"a", "", "b"}},
        {"a=b==", {"a", "b", ""}},
        {"==", {"", ""}},
        {"a\r=b\r", {"a\r", "b\r"}},
    };
    // As with reading lines, a trailing empty piece is dropped: "a=" gives {"a"} and "==" gives
    // {"", ""}. The empty text gives no piece, and "\r" is kept.
    for (const auto& c : cases) EXPECT_EQ(splitString(c.text, '='), c.pieces) << c.text;
}

TEST(ErrorObject, PlainMessagesAreInsertedUnchanged) {
    for (const std::string msg : {"Failed to fetch wifi status", "",
                                  "[json.exception.parse_error.101] parse error at line 1, column 1: "
                                  "syntax error while parsing value - invalid literal; last read: 'x'",
                                  "path /opt/kivclient: caf\xc3\xa9 {}[]"}) {
        // No escaping is needed here: braces, brackets and the two UTF-8 bytes of é pass through
        // as they are.
        EXPECT_EQ(errorObject(msg), "{\"msg\":\"" + msg + "\"}");
    }
}

TEST(ErrorObject, EscapesWhatJsonRequiresAndStaysReadable) {
    const struct {
        std::string msg;
        std::string printed;
    } cases[] = {
        {"say \"hi\"", R"({"msg":"say \"hi\""})"}, {"C:\\dir", R"({"msg":"C:\\dir"})"},
        {"a\nb\r\tc", R"({"msg":"a\nb\r\tc"})"},   {std::string("nul\0here", 8), R"({"msg":"nul\u0000here"})"},
        {"\x01\x1f", R"({"msg":"\u0001\u001f"})"}, {"bad \xff byte", "{\"msg\":\"bad \xef\xbf\xbd byte\"}"},
    };
    for (const auto& c : cases) {
        const std::string printed = errorObject(c.msg);
        EXPECT_EQ(printed, c.printed);
        const json parsed = json::parse(printed);  // strict reader, UTF-8 checked
        EXPECT_EQ(parsed.size(), 1u);
    }
}

TEST(JsonText, CompactOrIndentedByFourMembersInByteOrder) {
    json doc = json::object();
    doc["ip_address"] = "1";
    doc["ip6_address"] = "2";
    doc["empty"] = json::object();
    // Members come out sorted by bytes: "ip6_address" precedes "ip_address" because '6' (0x36) is
    // below '_' (0x5f).
    EXPECT_EQ(jsonText(doc, false), R"({"empty":{},"ip6_address":"2","ip_address":"1"})");
    // Indented output uses four spaces, ": " after names and no final newline.
    EXPECT_EQ(jsonText(doc, true), "{\n    \"empty\": {},\n    \"ip6_address\": \"2\",\n    \"ip_address\": \"1\"\n}");
    // Text read from the plain sources may hold any bytes.
    EXPECT_EQ(jsonText(json("\xc0\x80"), false), "\"\xef\xbf\xbd\xef\xbf\xbd\"");
}

// nested(2) gives "[[1]]", the value 1 inside two arrays.
std::string nested(int depth, const std::string& inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(ParseAnswer, RefusesNestingThatWouldExhaustTheStack) {
    // Nesting of exactly MAX_ANSWER_DEPTH is read. One level deeper is refused with runtime_error
    // before the parser would recurse.
    EXPECT_NO_THROW(parseAnswer(nested(MAX_ANSWER_DEPTH)));
    EXPECT_THROW(parseAnswer(nested(MAX_ANSWER_DEPTH + 1)), std::runtime_error);
    EXPECT_THROW(parseAnswer(nested(1000000)), std::runtime_error);
    // Brackets inside strings, escaped quotes included, are text.
    const std::string text = R"({"a":")" + std::string(1000, '[') + R"(\"[[[["})";
    EXPECT_EQ(parseAnswer(text).at("a").get<std::string>().size(), 1005u);
}

TEST(ParseAnswer, NotJsonRaisesTheLibraryParseError) {
    // Empty text, truncation, trailing content ("{} {}") and invalid UTF-8 inside a string all
    // raise parse_error.
    for (const std::string& text : std::vector<std::string>{"", "not json", "{\"a\":1", "{} {}", "{\"a\":\"\xff\"}"}) {
        EXPECT_THROW(parseAnswer(text), json::parse_error) << text;
    }
    // Trailing whitespace, a CR LF line end included, is accepted.
    EXPECT_EQ(parseAnswer("{\"Cell\":\"1\"}\r\n"), json::parse(R"({"Cell":"1"})"));
}

}  // namespace
