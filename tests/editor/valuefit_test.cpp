// Typed texts checked against their field's range or form before the grid stores them.
#include "editor/core/settings.h"
#include "editor/core/valuefit.h"
#include "editor/core/valuetext.h"
#include "quarnix.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Q = CQuarnix;

// Serves the failure messages only; the checks get the original text. Units outside ASCII show as
// a question mark, so a surrogate pair shows as two.
std::string FitText(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// A text with the verdict expected for it, shared by the grid's and the import's tests. The length
// is the byte count of an ARRAY field; the other types' rows pass 0.
struct FitCase {
    uint32_t type;
    uint32_t length;
    const char16_t* text;
    bool fits;
};

// Each type at its limits and just past them, and texts of the wrong form.
const FitCase kCases[] = {
    {Q::INT8, 0, u"127", true},         {Q::INT8, 0, u"-128", true},       {Q::INT8, 0, u"128", false},
    {Q::INT8, 0, u"-129", false},       {Q::INT8, 0, u"300", false},       {Q::INT8, 0, u" +5 ", true},
    {Q::INT8, 0, u"abc", false},        {Q::INT8, 0, u"", false},          {Q::INT8, 0, u"5x", false},
    {Q::INT8, 0, u"- 5", false},        {Q::INT8, 0, u"1.5", false},       {Q::INT8, 0, u"-0", true},
    {Q::UINT8, 0, u"255", true},        {Q::UINT8, 0, u"256", false},      {Q::UINT8, 0, u"-1", false},
    {Q::INT16, 0, u"-32768", true},     {Q::INT16, 0, u"32768", false},    {Q::UINT16, 0, u"65535", true},
    {Q::UINT16, 0, u"65536", false},    {Q::INT32, 0, u"2147483647", true}, {Q::INT32, 0, u"99999999999", false},
    {Q::INT32, 0, u"-2147483648", true}, {Q::INT32, 0, u"-2147483649", false},
    {Q::UINT32, 0, u"4294967295", true}, {Q::UINT32, 0, u"4294967296", false}, {Q::OBJECTID, 0, u"-1", false},
    {Q::INT64, 0, u"9223372036854775807", true}, {Q::INT64, 0, u"9223372036854775808", false},
    {Q::INT64, 0, u"-9223372036854775808", true}, {Q::INT64, 0, u"-9223372036854775809", false},
    {Q::UINT64, 0, u"18446744073709551615", true}, {Q::UINT64, 0, u"18446744073709551616", false},
    {Q::OBJECTID64, 0, u"184467440737095516150", false},
    {Q::FLOAT32, 0, u"2.5", true},      {Q::FLOAT32, 0, u"-1.5e10", true}, {Q::FLOAT32, 0, u"1e39", false},
    {Q::FLOAT32, 0, u"abc", false},     {Q::FLOAT32, 0, u"1.5kg", false},  {Q::FLOAT32, 0, u" ", false},
    {Q::FLOAT64, 0, u"1e39", true},     {Q::FLOAT64, 0, u"1e999", false},  {Q::FLOAT64, 0, u"0.1", true},
    {Q::RECT, 0, u"(1,2) (3,4)", true}, {Q::RECT, 0, u" ( -1 , 2 )(3,4) ", true}, {Q::RECT, 0, u"hello", false},
    {Q::RECT, 0, u"(1,2)", false},      {Q::RECT, 0, u"(1,2) (3,4) (5,6)", false}, {Q::RECT, 0, u"(1,2) (3,2147483648)", false},
    {Q::CUBE, 0, u"(1,2,3) (4,5,6)", true}, {Q::CUBE, 0, u"(1,2) (3,4)", false},
    {Q::PATTERN2D, 0, u"(1,2)\n(3,4)", true}, {Q::PATTERN2D, 0, u"", true}, {Q::PATTERN2D, 0, u"(1,2) x", false},
    {Q::PATTERN3D, 0, u"(1,2,3)", true}, {Q::PATTERN3D, 0, u"(1,2)", false},
    {Q::BSTR, 0, u"0A 1b FF", true},    {Q::BSTR, 0, u"hello", false},     {Q::SBSTR, 0, u"abc", true},
    {Q::ARRAY, 2, u"Bx 0A 1b", true},   {Q::ARRAY, 2, u"0A 1B 2C", false}, {Q::ARRAY, 2, u"A", true},
    {Q::ARRAY, 2, u"zz", false},
    {Q::CHAR16, 0, u"a", true},         {Q::CHAR16, 0, u"", true},         {Q::CHAR16, 0, u"ab", false},
    {Q::CHAR16, 0, u"\U0001F600", false}, {Q::CHAR8, 0, u"\u00e9", true},  {Q::CHAR8, 0, u"ab", false},
    {Q::ASTR, 0, u"anything at all", true}, {Q::USTR, 0, u"", true},
    // A Boolean is True or False; a date is what the grid's date editor reads (format 0,
    // d/MM/yyyy, and time format 0, h:mm:ss AM/PM, here).
    {Q::BOOL, 0, u"True", true},        {Q::BOOL, 0, u" false ", true},    {Q::BOOL, 0, u"TRUE", true},
    {Q::BOOL, 0, u"maybe", false},      {Q::BOOL, 0, u"Truely", false},    {Q::BOOL, 0, u"1", false},
    {Q::BOOL, 0, u"", false},           {Q::BOOL, 0, u"t", false},
    {Q::DATE, 0, u"28/02/2001", true},  {Q::DATE, 0, u"30/02/2001", false}, {Q::DATE, 0, u"abc", false},
    {Q::DATE, 0, u"", false},           {Q::DATE, 0, u"29/02/2004", true},  {Q::DATE, 0, u"1/01/1600", false},
    {Q::FILETIME, 0, u"28/02/2001 1:02:03 PM", true}, {Q::FILETIME, 0, u"28/02/2001", true},
    {Q::FILETIME, 0, u"28/02/2001 13:02:03 PM", false}, {Q::FILETIME, 0, u"maybe", false},
};

TEST(ValueFit, TypedTextsAgainstTheirFieldsRangeOrForm) {
    // The DATE and FILETIME rows depend on these global settings, so they are reset before the
    // loop and not left to whatever test ran earlier.
    editorSettings = EditorSettings(); // the date and time formats 0
    // Some rows turn on less obvious limits. 1e39 is beyond the largest float, about 3.4e38, but
    // fits a double. U+1F600 takes two UTF-16 units and so is too long for one CHAR16. An ARRAY of
    // length 2 takes a single digit, yet refuses three bytes.
    for (const FitCase& c : kCases)
        EXPECT_EQ(FieldValueFits(c.type, c.length, c.text), c.fits) << "type " << c.type << " text \"" << FitText(c.text) << "\"";
}

// Every value the grid writes of a field reads back as fitting (the cell's own text is never
// refused), the largest and smallest of each width among them.
TEST(ValueFit, TheGridsOwnTextsFit) {
    // A value as it lies in a record, lowest byte first. Only the first size bytes count; the rest
    // of the array is zero and must not be read, which the end pointer passed below sees to.
    struct Stored {
        uint32_t type;
        uint8_t bytes[24];
        uint32_t size;
    };
    // The bytes are the extremes: 00 80 is -32768 as an INT16, FF FF 7F 7F is the largest finite
    // float, and the FLOAT64 row is the most negative finite double. The RECT row puts both INT32
    // limits into its first corner.
    const Stored stored[] = {
        {Q::INT8, {0x80}, 1}, {Q::UINT8, {0xFF}, 1}, {Q::INT16, {0x00, 0x80}, 2}, {Q::UINT16, {0xFF, 0xFF}, 2},
        {Q::INT32, {0, 0, 0, 0x80}, 4}, {Q::UINT32, {0xFF, 0xFF, 0xFF, 0xFF}, 4},
        {Q::INT64, {0, 0, 0, 0, 0, 0, 0, 0x80}, 8}, {Q::UINT64, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 8},
        {Q::FLOAT32, {0xFF, 0xFF, 0x7F, 0x7F}, 4}, {Q::FLOAT64, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xEF, 0xFF}, 8},
        {Q::RECT, {0, 0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0x7F, 1, 0, 0, 0, 2, 0, 0, 0}, 16},
        {Q::CHAR16, {0x41, 0}, 2},
    };
    for (const Stored& s : stored) {
        // The formatter takes the address of this pointer and moves it past the value, so it gets
        // a copy and the row stays as it is.
        const uint8_t* cursor = s.bytes;
        char16_t scratch[512];
        // Receives a buffer when the formatter allocates one for a text too long for scratch. It
        // belongs to the caller and is freed with delete[]; if it stays null, the delete[] does
        // nothing.
        char16_t* growable = nullptr;
        size_t growableSize = 0;
        const std::u16string text =
            FormatFieldValue(s.type, 0, &cursor, s.bytes + s.size, scratch, 512, &growable, &growableSize);
        // Comes after the text was copied into the string, since the returned pointer may lie in
        // this buffer.
        delete[] growable;
        EXPECT_TRUE(FieldValueFits(s.type, 0, text.c_str())) << "type " << s.type << " text " << FitText(text);
    }
}

// Texts of an import file: an empty field is the zero value, a UINT32 also takes the signed
// number the export writes for it, an ARRAY takes whole pairs of digits; the refusal names the
// data row, its line in the file, the field, its form and the text.
TEST(ValueFit, ImportedTextsAndTheirRefusal) {
    editorSettings = EditorSettings();
    // Several verdicts differ from the grid's. An empty INT8 or DATE fits here. -1 fits a UINT32,
    // but -2147483649 is below the signed range and does not, and a UINT16 takes no sign. The Bx
    // prefix and a lone last digit, which the grid accepts for an ARRAY, are refused. A backslash
    // and a quote together pass as one CHAR8.
    const FitCase cases[] = {
        {Q::INT8, 0, u"", true},          {Q::INT8, 0, u"300", false},      {Q::INT8, 0, u"-1", true},
        {Q::UINT32, 0, u"-1", true},      {Q::UINT32, 0, u"4294967295", true}, {Q::UINT32, 0, u"-2147483649", false},
        {Q::OBJECTID, 0, u"-5", true},    {Q::UINT16, 0, u"-1", false},     {Q::DATE, 0, u"31/02/2003", false},
        {Q::DATE, 0, u"", true},          {Q::DATE, 0, u"x", false},        {Q::BOOL, 0, u"true", true},
        {Q::BOOL, 0, u"yes", false},      {Q::ARRAY, 2, u"0A 1B", true},    {Q::ARRAY, 2, u"0A 1", false},
        {Q::ARRAY, 2, u"Bx 0A", false},   {Q::ARRAY, 2, u"0A 1B 2C", false}, {Q::CHAR8, 0, u"\\\"", true},
        {Q::ASTR, 0, u"any", true},       {Q::BSTR, 0, u"zz", false},       {Q::FLOAT64, 0, u"1.5", true},
    };
    for (const FitCase& c : cases)
        EXPECT_EQ(ImportedValueFits(c.type, c.length, c.text), c.fits) << "type " << c.type << " text \"" << FitText(c.text) << "\"";
    // The row number and the line in the file are separate arguments, 2 and 3 here, because they
    // need not agree.
    EXPECT_EQ(UnfitImportMessage(u"Data row", 2, 3, u"qty", Q::INT8, 0, u"300"),
              u"Data row 2 (line 3 of the file): the field \"qty\" holds whole numbers from -128 to 127; \"300\" is not "
              u"such a value.");
    // With 0 for the line, the part in brackets is left out altogether.
    EXPECT_EQ(UnfitImportMessage(u"Row", 4, 0, u"when", Q::DATE, 0, u"x"),
              u"Row 4: the field \"when\" holds dates written as d/MM/yyyy; \"x\" is not such a value.");
}

TEST(ValueFit, TheRefusalNamesTheFieldItsRangeOrFormAndTheText) {
    editorSettings = EditorSettings();
    // The middle of the sentence is the text FieldValueForm gives for the type, so a change of its
    // wording shows here and in the import message too.
    EXPECT_EQ(UnfitValueMessage(u"small", Q::INT8, 0, u"300"),
              u"The field \"small\" holds whole numbers from -128 to 127.\n"
              u"\"300\" is not such a value; the field keeps its value.");
    EXPECT_EQ(FieldValueForm(Q::UINT64, 0), u"whole numbers from 0 to 18446744073709551615");
    EXPECT_EQ(FieldValueForm(Q::INT64, 0), u"whole numbers from -9223372036854775808 to 9223372036854775807");
    EXPECT_EQ(FieldValueForm(Q::RECT, 0),
              u"two corners written as (x,y) (x,y), each a whole number from -2147483648 to 2147483647");
    // The field's length goes into the sentence; the forms of the other types here are asked for
    // with length 0.
    EXPECT_EQ(FieldValueForm(Q::ARRAY, 6), u"up to 6 bytes written in hexadecimal, two digits to a byte (such as 0A 1B FF)");
    EXPECT_EQ(FieldValueForm(Q::BOOL, 0), u"True or False");
    // This wording follows the date format in the settings, so it holds only after the reset at
    // the top of the test.
    EXPECT_EQ(FieldValueForm(Q::DATE, 0), u"dates written as d/MM/yyyy");
    EXPECT_EQ(FieldValueForm(Q::FILETIME, 0), u"dates and times written as d/MM/yyyy hh:mm:ss tt");
    // A long text is cut.
    const std::u16string message = UnfitValueMessage(u"n", Q::INT32, 0, std::u16string(100, u'9').c_str());
    // The hundred digits are cut to 37 plus three dots, 40 characters in all. The search for 38
    // digits in a row that follows fails if the cut comes even one character later.
    EXPECT_NE(message.find(std::u16string(37, u'9') + u"...\""), std::u16string::npos);
    EXPECT_EQ(message.find(std::u16string(38, u'9')), std::u16string::npos);
}

} // namespace
