/*
 * Caps report text at 4096 bytes before encoding: a longer one keeps at most 4082 plus the 14-byte
 * mark.
 */
#include "platform/report_message.h"

#include <cstring>

#include "core/debug_log.h"

std::string reportMessage(const std::string& text) {
    if (text.size() <= MAX_REPORT_TEXT) return encodeQueryValue(text);
    std::string cut(cutAtCharacter(text, MAX_REPORT_TEXT - std::strlen(TRUNCATION_MARK)));
    return encodeQueryValue(cut + TRUNCATION_MARK);
}
