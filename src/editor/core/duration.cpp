/*
 * Turns millisecond counts into short texts whose unit grows with the value, and joins them into
 * one line of run timings.
 */
#include "editor/core/duration.h"

#include "platform/crt.h"

std::u16string FormatDuration(uint32_t milliseconds) {
    char16_t text[32];
    // Both limits belong to the smaller unit: 2000 gives "2000ms" and 2001 gives "2.0s", 180000
    // gives "180.0s" and 180001 gives "3.0m".
    if (milliseconds <= 2000)
        crt::swprintf(text, 32, u"%dms", static_cast<int>(milliseconds));
    else if (milliseconds <= 180000)
        crt::swprintf(text, 32, u"%.1fs", milliseconds / 1000.0);
    else
        crt::swprintf(text, 32, u"%.1fm", milliseconds / 60000.0);
    return text;
}

std::u16string FormatRunTimings(uint32_t compile, uint32_t execute, int64_t display) {
    std::u16string text = u"Compile: " + FormatDuration(compile) + u"; Execute: " + FormatDuration(execute) + u";";
    if (display >= 0)
        text += u" Display: " + FormatDuration(static_cast<uint32_t>(display)) + u";";
    if (text.size() > 127)
        text.resize(127);
    return text;
}
