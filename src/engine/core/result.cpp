// The messages of engine and Windows codes, from the message tables (core/messages.h).  Each
// formatter frees the record's previous text and stores the new one, allocated to fit.
#include "core/result.h"
#include "core/messages.h"
#include "core/metadata.h"
#include "shared/utf.h"

#include <cstdlib>
#include <cstring>

namespace {

// Renders the selected row of the table and stores it as the record's error text, replacing the
// previous one (no text when the memory cannot be had).
void Store(MetaData* record, const MessageTable& table, uint32_t code, const char16_t* string1,
           const char16_t* string2, int64_t integer1, int64_t integer2, int64_t integer3) {
    // The row is chosen from the code, the strings and the first two integers; integer3 reaches
    // only the rendered text.
    const MessageRow* row = SelectMessage(table, code, string1, string2, integer1, integer2);
    record->SetErrorText(RenderMessage(*row, code, string1, string2, integer1, integer2, integer3));
}

} // namespace

// This list also decides which failures leave a site in FormatEngineError. Codes 44, 46, 59 and 66
// are not in it: they count as damage in IsDamageResult but leave no site.
bool IsCorruptionCode(EngineCode code) {
    switch (code) {
        case ENGINE_CORRUPT_DELETE_LIST:
        case ENGINE_CORRUPT_FREE_SPACE:
        case ENGINE_CORRUPT_VARIABLE_LEAF:
        case ENGINE_CORRUPT_BTREE:
        case ENGINE_CORRUPT_SPATIAL:
        case ENGINE_CORRUPT_LIST:
        case ENGINE_CORRUPT_CONTROL:
        case ENGINE_CORRUPT_TABLE:
        case ENGINE_CORRUPT_LOG:
        case ENGINE_CORRUPT_INDEX_FILE:
        case ENGINE_CORRUPT_MEMORY_FILE:
        case ENGINE_CORRUPT_TEMPORAL:
        case ENGINE_CORRUPT_PATTERN:
        case ENGINE_CORRUPT_LOG_ENTRY:
            return true;
        default:
            return false;
    }
}

// The class in the high half is compared before the code. 0x200000570 is WINDOWS_ERROR with 1392
// and counts as damage, while a bare 1392 has a high half of 0 and gives false, as success does.
bool IsDamageResult(uint64_t result) {
    constexpr uint32_t FILE_ENDS_SHORT = 38; // ERROR_HANDLE_EOF: a file ends before a record it should hold
    const uint32_t code = ResultCode(result);
    if ((result & ~uint64_t{0xFFFFFFFF}) == WINDOWS_ERROR) return code == PAGE_CORRUPT || code == FILE_ENDS_SHORT;
    if ((result & ~uint64_t{0xFFFFFFFF}) != ENGINE_ERROR) return false;
    return IsCorruptionCode(static_cast<EngineCode>(code)) || code == ENGINE_INDEX_INCONSISTENT ||
           code == ENGINE_FIELD_FORMAT || code == ENGINE_FIELD_OFFSET || code == ENGINE_UNCLASSIFIED;
}

#ifndef NDEBUG
namespace {
// Each thread has its own site, so it is written and read without a lock.
thread_local CorruptionSite lastCorruptionSite;
}

CorruptionSite LastCorruptionSite() {
    return lastCorruptionSite;
}
#endif

uint64_t FormatEngineError(MetaData* record, EngineCode code, const char16_t* string1,
                           const char16_t* string2, int64_t integer1, int64_t integer2, int64_t integer3,
                           const char* file, int line) {
#ifndef NDEBUG
    // This comes before the record test, so a call with a null record keeps its site too. A code
    // that is no corruption leaves the earlier site in place. The file pointer is stored, not
    // copied, so it must outlive the thread's use of it.
    if (IsCorruptionCode(code)) lastCorruptionSite = {file, line, code};
#else
    (void)file;
    (void)line;
#endif
    if (record) Store(record, ENGINE_MESSAGES, code, string1, string2, integer1, integer2, integer3);
    return EngineResult(code);
}

namespace {

// A UTF-8 message string as UTF-16; bytes that are no valid UTF-8 are taken one to one.
char16_t* WidenMessageString(const char* text) {
    if (!text) return nullptr;
    const size_t length = std::strlen(text);
    // One unit per input byte is enough: sequences of one to three bytes give one unit, and a
    // sequence of four bytes gives two.
    char16_t* wide = static_cast<char16_t*>(std::malloc((length + 1) * sizeof(char16_t)));
    if (!wide) return nullptr;
    const uint8_t* in = reinterpret_cast<const uint8_t*>(text);
    const uint8_t* end = in + length;
    char16_t* out = wide;
    while (in < end) {
        const uint8_t* next = in;
        uint32_t codePoint = 0;
        // When either step fails, a single byte is copied as its own value and decoding resumes at
        // the next one, so a lone 0xE9 becomes U+00E9 and the loop still advances.
        if (Utf8DecodeChar(&next, end, &codePoint) == 0 &&
            Utf16EncodeChar(codePoint, &out, wide + length) == 0) {
            in = next;
        } else {
            *out++ = *in++;
        }
    }
    *out = 0;
    return wide;
}

} // namespace

uint64_t FormatEngineErrorNarrow(MetaData* record, EngineCode code, const char* string1, const char* string2,
                                 int64_t integer1, int64_t integer2, int64_t integer3, const char* file,
                                 int line) {
    // Without a record no text is needed, so the strings are not widened; the call still keeps the
    // corruption site and gives the result word.
    if (!record) return FormatEngineError(nullptr, code, nullptr, nullptr, 0, 0, 0, file, line);
    char16_t* wide1 = WidenMessageString(string1);
    char16_t* wide2 = WidenMessageString(string2);
    // A string that was given but could not be widened is passed as empty, because null means an
    // absent string and could select another row or print "(null)".
    const uint64_t result = FormatEngineError(record, code, string1 && !wide1 ? u"" : wide1,
                                              string2 && !wide2 ? u"" : wide2, integer1, integer2, integer3,
                                              file, line);
    std::free(wide1);
    std::free(wide2);
    return result;
}

uint64_t FormatWindowsError(MetaData* record, uint32_t code, const char16_t* string1, const char16_t* string2,
                            int64_t integer1, int64_t integer2) {
    if (record) Store(record, WINDOWS_MESSAGES, code, string1, string2, integer1, integer2, 0);
    return WindowsResult(code);
}
