#include "platform/report_message.h"

#include <cstring>

#include "core/debug_log.h"

std::string reportMessage(const std::string& text) {
    if (text.size() <= MAX_REPORT_TEXT) return encodeQueryValue(text);
    size_t cut = MAX_REPORT_TEXT - std::strlen(TRUNCATION_MARK);
    // Step back over UTF-8 continuation bytes (10xxxxxx) to the start of the
    // character they belong to, so that no character is cut in two. Three
    // steps at most: output that is not UTF-8 is cut where it stands.
    for (int step = 0; step < 3 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80; ++step) --cut;
    return encodeQueryValue(text.substr(0, cut) + TRUNCATION_MARK);
}
