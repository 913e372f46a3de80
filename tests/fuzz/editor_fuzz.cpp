// libFuzzer target of the editor's readers of outside text and stored bytes: field-value
// reading into a destination that ends before a guard page, the date and date-time readers in
// every format, field-value writing from stored bytes that end before a guard page, the checks
// of typed and imported values with the stored value of a typed date, the numbers of the
// properties boxes, and the hand-over message check.  Byte 0 chooses the field type, byte 1 the date and time formats
// and the local-time bit, byte 2 the room; the rest is the text (as UTF-16 and as 8-bit text)
// and the stored bytes.  A crash, sanitizer report or failed check is a finding.
#include "editor/core/commandline.h"
#include "editor/core/settings.h"
#include "editor/core/tablelisttext.h"
#include "editor/core/typeddate.h"
#include "editor/core/valuefit.h"
#include "editor/core/valuetext.h"
#include "guarded_text.h"

#include <cstdlib>
#include <vector>

namespace {

void Expect(bool condition) {
    if (!condition)
        std::abort();
}

const uint32_t kTypes[] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17, 19, 21, 23, 25, 27, 31, 33, 35, 37, 39, 41, 43, 1};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    uint32_t type = kTypes[data[0] % std::size(kTypes)];
    uint32_t fieldLength = data[0] / std::size(kTypes);
    editorSettings.timeFlags = (data[1] % 15) | ((data[1] >> 4) % 6) << 16 | (data[1] & 0x80 ? TIME_FLAG_LOCAL : 0);
    uint32_t room = data[2];
    const uint8_t* body = data + 3;
    size_t bodySize = size - 3;

    GuardedText<char16_t> wide(body, bodySize / 2);
    GuardedText<char> narrow(body, bodySize);
    for (size_t i = 0; i < bodySize / 2; ++i)
        if (wide.begin()[i] == 0)
            wide.begin()[i] = u' ';
    for (size_t i = 0; i < bodySize; ++i)
        if (narrow.begin()[i] == 0)
            narrow.begin()[i] = ' ';

    // Reading: never past room.
    std::vector<uint8_t> zeros(room + 1);
    GuardedText<uint8_t> destination(zeros.data(), room);
    uint32_t written = ParseFieldValue(type, fieldLength, wide.begin(), destination.begin(), room);
    Expect(written <= room);
    FILETIME time{};
    ParseFileTimeW(wide.begin(), &time);
    ParseFileTimeA(narrow.begin(), &time);
    uint32_t day = 0;
    ParseDayNumberW(wide.begin(), &day);
    SYSTEMTIME date{};
    const char16_t* position = nullptr;
    if (ParseDateTextW(wide.begin(), &date, &position) == 0)
        Expect(position >= wide.begin() && position <= wide.end());

    // The checks of typed and imported texts; a date that gives a stored value is one that fits.
    const std::u16string typed(wide.begin(), wide.end());
    const bool fits = FieldValueFits(type, fieldLength, wide.begin());
    ImportedValueFits(type, fieldLength, wide.begin());
    Expect(!UnfitImportMessage(u"Row", 1, 2, u"f", type, fieldLength, wide.begin()).empty());
    if (type == 31 || type == 33) {
        uint8_t storedDate[8] = {};
        if (TypedDateValue(typed, type == 33, storedDate))
            Expect(fits);
    }
    uint64_t number = 0;
    if (ReadBoundedDecimal(typed, room, &number))
        Expect(number <= room);

    // Writing from stored bytes that end before the guard page.
    GuardedText<uint8_t> stored(body, bodySize);
    const uint8_t* cursor = stored.begin();
    char16_t scratch[128];
    char16_t* growable = nullptr;
    size_t growableSize = 0;
    const char16_t* text =
        FormatFieldValue(type, fieldLength, &cursor, stored.end(), scratch, 128, &growable, &growableSize);
    Expect(text != nullptr);
    Expect(cursor >= stored.begin() && cursor <= stored.end());
    size_t length = 0;
    while (text[length] != 0)
        ++length;
    Expect(length < (1u << 24));
    delete[] growable;

    std::u16string line;
    if (DecodeHandOver(body, bodySize, &line))
        Expect(line.size() * 2 + 2 == bodySize);
    return 0;
}
