// Free texts on their way into a report: cut to a size any URL can carry,
// never inside a character, then encoded.
#include <gtest/gtest.h>

#include "core/debug_log.h"
#include "platform/report_message.h"

namespace {

const std::string MARK = "...[truncated]";
const size_t ROOM = MAX_REPORT_TEXT - MARK.size();  // text bytes before the mark

// "é" is two bytes, "€" three, "𝄞" four.
TEST(ReportMessage, LongTextsAreCutAtACharacterBoundaryAndMarked) {
    const struct {
        const char* label;
        std::string text;
        std::string kept;  // what is left of the text before the mark; the text itself if not cut
    } cases[] = {
        {"short", "uptime: 3 days\n", "uptime: 3 days\n"},
        {"exactly the limit", std::string(MAX_REPORT_TEXT, 'a'), std::string(MAX_REPORT_TEXT, 'a')},
        {"one byte over", std::string(MAX_REPORT_TEXT + 1, 'a'), std::string(ROOM, 'a')},
        {"a megabyte", std::string(1 << 20, 'a'), std::string(ROOM, 'a')},
        {"two-byte character across the cut", std::string(ROOM - 1, 'a') + "é" + std::string(100, 'b'),
         std::string(ROOM - 1, 'a')},
        {"two-byte character ending at the cut", std::string(ROOM - 2, 'a') + "é" + std::string(100, 'b'),
         std::string(ROOM - 2, 'a') + "é"},
        {"three-byte character across the cut", std::string(ROOM - 2, 'a') + "€" + std::string(100, 'b'),
         std::string(ROOM - 2, 'a')},
        {"four-byte character across the cut", std::string(ROOM - 3, 'a') + "𝄞" + std::string(100, 'b'),
         std::string(ROOM - 3, 'a')},
        {"four-byte character ending at the cut", std::string(ROOM - 4, 'a') + "𝄞" + std::string(100, 'b'),
         std::string(ROOM - 4, 'a') + "𝄞"},
        // Output that is not UTF-8 is cut where it stands.
        {"stray continuation bytes", std::string(MAX_REPORT_TEXT + 10, '\x80'), std::string(ROOM - 3, '\x80')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const bool cut = c.text.size() > MAX_REPORT_TEXT;
        const std::string expected = cut ? c.kept + MARK : c.kept;
        EXPECT_LE(expected.size(), MAX_REPORT_TEXT);
        EXPECT_EQ(reportMessage(c.text), encodeQueryValue(expected));
    }
}

}  // namespace
