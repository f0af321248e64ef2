/*
 * Tests CloudServices' readers of the last response body: lookup of string and array members, the
 * error on bodies that are not JSON, the helper that rewrites escaped surrogate pairs, and
 * unquotedResponse. Each test builds an Answer and sets its response text directly, so no request
 * is sent; the accessor under test then parses that stored text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/exceptions.h"
#include "platform/cloud_services.h"
#include "platform/json.h"
#include "unit/fake_client.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The member order matters: device and client are built before services takes their addresses.
struct Answer {
    Aggregator device;
    FakeClient client;
    CloudServices services{&device, &client};
    explicit Answer(const std::string& body) { services.response = body; }
};

// Only a JSON string member gives text. Null, a number, a boolean, an object, an array, an absent
// key, a key in other case or a top level that is not an object all give an empty string, not an
// error.
TEST(JsonAccessors, StringValueIsTheTextOfAStringMemberOnly) {
    const struct {
        const char* body;
        const char* key;
        std::string value;
    } cases[] = {
        {R"({"ResponseMessage":"Success","X":1})", "ResponseMessage", "Success"},
        {R"({"ResponseMessage":null})", "ResponseMessage", ""},
        {R"({"ResponseMessage":5})", "ResponseMessage", ""},
        {R"({"ResponseMessage":true})", "ResponseMessage", ""},
        {R"({"ResponseMessage":{"a":"b"}})", "ResponseMessage", ""},
        {R"({"ResponseMessage":["a"]})", "ResponseMessage", ""},
        {R"({"Other":"x"})", "ResponseMessage", ""},
        {R"({"responsemessage":"x"})", "ResponseMessage", ""},  // case-sensitive
        {"{}", "ResponseMessage", ""},
        {"[1,2]", "ResponseMessage", ""},
        {"\"NoActivity\"", "ResponseMessage", ""},
        {R"({"Path":"a\u0000b"})", "Path", std::string("a\0b", 3)},
        {R"({"Name":"caf\u00e9"})", "Name", "caf\xc3\xa9"},
        // Characters beyond U+FFFF come as surrogate pairs; json-c alone
        // turns some of them (U+1D800, the ideograph U+2D800, U+7DF7D) into
        // U+FFFD.
        {R"({"Password":"\ud83d\ude00"})", "Password", "\xf0\x9f\x98\x80"},
        {R"({"Password":"p\ud836\udc00w"})", "Password", "p\xf0\x9d\xa0\x80w"},
        {R"({"Password":"\uD876\uDC00"})", "Password", "\xf0\xad\xa0\x80"},
        {R"({"A":"\\","Password":"\ud9b7\udf7d"})", "Password", "\xf1\xbd\xbd\xbd"},
        {R"({"Path":"\\ud836\\udc00"})", "Path", R"(\ud836\udc00)"},
    };
    // The last case holds a doubly escaped backslash, so its text is a literal backslash-u
    // sequence and stays undecoded.
    for (const auto& c : cases) {
        Answer a(c.body);
        EXPECT_EQ(a.services.getJSONStringValue(c.key), c.value) << c.body;
    }
}

// Elements that are not strings come back as their JSON text, objects in the spaced form shown.
TEST(JsonAccessors, ArrayValueGivesEveryElementAsText) {
    EXPECT_THAT(Answer(R"({"args":["-a",5,true,1.5,{"k":"v"}]})").services.getJSONArrayStringValue("args"),
                ElementsAre("-a", "5", "true", "1.5", "{ \"k\": \"v\" }"));
    // A fuzzer's find: the pair of U+7DF7D among replacement characters.
    EXPECT_THAT(Answer(R"({"":["x1s\ufffd\ud9b7\udf7d\ufffd",""]})").services.getJSONArrayStringValue(""),
                ElementsAre("x1s\xef\xbf\xbd\xf1\xbd\xbd\xbd\xef\xbf\xbd", ""));
    // A non-array, null, an absent key, a non-object body and an empty array all give an empty
    // vector.
    for (const char* body :
         {R"({"args":"x"})", R"({"args":null})", R"({"other":[1]})", "{}", "[1]", R"({"args":[]})"}) {
        EXPECT_THAT(Answer(body).services.getJSONArrayStringValue("args"), IsEmpty()) << body;
    }
}

// Unparsable bodies make both accessors throw MyException carrying this exact message.
TEST(JsonAccessors, NonJsonRaisesMyExceptionButMissingKeysDoNot) {
    for (const char* body : {"", "Success", "<html>", "{\"a\":"}) {
        Answer a(body);
        try {
            a.services.getJSONStringValue("a");
            ADD_FAILURE() << body;
        } catch (const MyException& e) {
            EXPECT_STREQ(e.what(), "Bad JSON format of response");
        }
        EXPECT_THROW(a.services.getJSONArrayStringValue("a"), MyException) << body;
    }
}

TEST(JsonAccessors, OnlyEscapedPairsInsideStringsAreWrittenAsUtf8) {
    const struct {
        const char* text;
        const char* decoded;
    } cases[] = {
        {R"(["\ud836\udc00"])", "[\"\xf0\x9d\xa0\x80\"]"},
        {R"(["\\ud836\udc00"])", R"(["\\ud836\udc00"])"},         // an escaped backslash, then a lone low half
        {R"(["\"\ud836\udc00"])", "[\"\\\"\xf0\x9d\xa0\x80\"]"},  // after an escaped quote: still in the string
        {R"(\ud836\udc00)", R"(\ud836\udc00)"},                   // outside any string
        {R"(["\ud836"])", R"(["\ud836"])"},                       // a lone high half
        {R"(["\ud836\u0041"])", R"(["\ud836\u0041"])"},           // not a low half after it
        {R"(["\udc00\ud836"])", R"(["\udc00\ud836"])"},           // the halves the wrong way round
        {R"(["\ud836\udc0)", R"(["\ud836\udc0)"},                 // cut short
        {R"(["\)", R"(["\)"},
    };
    for (const auto& c : cases) EXPECT_EQ(withSurrogatePairsDecoded(c.text), c.decoded) << c.text;
}

// The first and last characters are dropped unchecked: a bare NoActivity loses its N and y, one
// character gives an empty string, and an empty body throws std::out_of_range.
TEST(JsonAccessors, UnquotedResponseDropsFirstAndLastCharacter) {
    EXPECT_EQ(Answer("\"NoActivity\"").services.unquotedResponse(), "NoActivity");
    EXPECT_EQ(Answer("NoActivity").services.unquotedResponse(), "oActivit");
    EXPECT_EQ(Answer("x").services.unquotedResponse(), "");
    EXPECT_THROW(Answer("").services.unquotedResponse(), std::out_of_range);
}

}  // namespace
