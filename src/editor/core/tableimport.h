// Table import: a new table made from a delimited-text file or an XML document, one object
// per line or row, committed at the end.
//
// The flow (the dialogs are the caller's): propose fields from the file (ProposeTextFields,
// XmlImportDocument::ProposeFields), let the user correct them (the schema editor: names,
// types, lengths, the object-ID column marked with objectId), let the user name the table (the
// properties dialog: ImportTable), then ImportText / ImportXml create the table and load it.
//
// Schema built from the fields: one field record per field that is not the object-ID column;
// fixed-size fields first, then variable-size ones, each group in the list's order (the
// engine keeps its variable fields after its fixed ones); SUB_TABLE records get their
// children as sub-field records the same way.  Offsets are the engine's (read back after the
// table is created).
//
// Loading, both formats: each object starts as the engine's zeroed object; the fields are
// converted by the record's type; the object is added with the object-ID column's value (0:
// the engine chooses).  Delimited text stops at its first failing line and commits only when
// every line was added.  XML skips a failing row and goes on with the next one; it commits
// when the last row was added (the rows added before it go with it, the failed ones are
// missing), and when the last row failed it commits nothing, not even the rows added before
// it.  Without a commit the table and the rows added so far stay in the running transaction
// (the caller marks the database changed so that Commit stays available) and the result names
// the first failing operation.  Each failing line or row is also given to the failure report
// at once, while the engine's error text is still the failing call's.  Failures of Create
// Table and Commit Transaction are in the result only.
//
// Delimited text: the file is first brought to UTF-8 (ImportTextAsUtf8: a UTF-8 or UTF-16 file
// as such, any other as 8-bit text, one byte per character) and the delimiter with it; dataStart
// counts in that text.  Header names are its characters.  ASTR and the other 8-bit conversions
// take each character up to U+00FF as its byte; a character above it fails the line with a text
// naming it (NoEightBitFormText); USTR takes every character, CHAR16 a one-character text.  The
// lines are read with DelimitedReader from dataStart; an empty file part
// (only a header line) adds no object; a line ending the file without CR LF is imported; an
// empty last line (the file ends in CR LF CR LF) gives one more object with zero and empty
// values.  Columns without a field are skipped, missing columns keep the zeroed values.
// Conversions: ASTR the text, and USTR the text widened byte by byte, each with the export's
// escapes undone (a backslash before a quote and the CR of CR LF dropped, and in a quoted field
// two double quotes read as one); BOOL 1 when it starts with
// T or t; CHAR8 the first byte; CHAR16 one byte, or the first two as a little-endian unit;
// 8- to 32-bit integers a decimal number cut to the width; INT64 signed and UINT64/OBJECTID64
// unsigned 64-bit decimal (values above 2^63 - 1 read back); FLOAT32/FLOAT64 decimal; DATE and
// FILETIME in the editor's date and time format; ARRAY, SBSTR and BSTR hexadecimal digits in
// pairs (other characters skipped); SUB_TABLE, PATTERN2D, PATTERN3D, RECT and CUBE have no
// text conversion: the line fails with "Unable to edit type in this record".
#pragma once

#include "quarnix.h"
#include "wendal.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// One proposed field (a node of the schema editor's tree).
struct ImportField {
    std::u16string name;
    uint32_t type = CQuarnix::ASTR;
    uint32_t length = 0;
    int32_t oldNumber = -1;  // text: the column; XML: the first-seen position
    bool objectId = false;   // the column the user made the object ID
    std::vector<ImportField> children; // SUB_TABLE rows' fields
};

struct TextImportOptions {
    bool tabDelimited = true;
    std::string delimiter;   // 8-bit, when not tab-delimited
    bool headers = true;     // the first line holds the field names
    bool quotes = true;      // fields may stand between double quotes
};

// What the table properties dialog gives the new table.
struct ImportTable {
    std::u16string tableName;
    std::u16string indexPath;
    unsigned int tableId = 0;
    unsigned int lockOrder = 0;
    unsigned int flags = 0;
};

enum ImportStatus : uint32_t {
    IMPORT_OK = 0,            // committed (XML: the failed rows, if any, were skipped)
    IMPORT_NO_FIELDS = 1,     // no field besides the object-ID column: nothing was created
    IMPORT_CREATE_FAILED = 2, // CreateTable failed (engineResult): nothing was created
    IMPORT_FAILED = 3,        // a line (XML: the last row) failed: the rows stay uncommitted
    IMPORT_CANCELLED = 4,     // stopped by the progress callback: the rows stay uncommitted
    IMPORT_COMMIT_FAILED = 5, // CommitTransaction failed (engineResult): the rows stay uncommitted
};

struct ImportResult {
    ImportStatus status = IMPORT_OK;
    unsigned int tableId = 0;      // the new table (0 when none was created)
    uint64_t objects = 0;          // objects added
    uint64_t failures = 0;         // lines or rows that failed (XML: also when committed)
    uint64_t failedLine = 0;       // the first failing line or row (counted from 1)
    bool committed = false;
    const char16_t* operation = nullptr; // "Create Table", "New Object", "Put Variable Values",
                                         // "Add Object", "Commit Transaction", or null
    unsigned long long engineResult = 0; // the failing engine call's result
    std::u16string message;              // the text to show when operation is not an engine call
};

using ImportProgress = std::function<bool(uint64_t done, uint64_t total)>;

// One failing line or row: its number (from 1), the engine call that failed with its result,
// or (operation null) the text to show.
struct ImportFailure {
    uint64_t line = 0;
    const char16_t* operation = nullptr;
    unsigned long long engineResult = 0;
    std::u16string_view message;
};
using ImportFailureReport = std::function<void(const ImportFailure& failure)>;

// The whole file; false with the reason in *error.
bool ReadImportFile(const std::u16string& path, std::string* data, std::u16string* error);

// The delimiter that a delimited file's first line uses, which the import's options box
// proposes: of tab, comma, semicolon and vertical bar the one that stands most often outside
// double quotes in that line (a tie goes to the earlier of them); a tab when none does.  data:
// the file's bytes in any of the import's encodings, or their first part.
char ProposeDelimiter(const uint8_t* data, size_t size);

// The fields of the first line: named by its fields (headers) or "Field~N" (then dataStart is
// 0 and the first line is data); type ASTR, length 0, oldNumber the column.
std::vector<ImportField> ProposeTextFields(const uint8_t* data, size_t size, const TextImportOptions& options,
                                           size_t* dataStart);

ImportResult ImportText(CQuarnix& engine, const ImportTable& table, const std::vector<ImportField>& fields,
                        const uint8_t* data, size_t size, size_t dataStart, const TextImportOptions& options,
                        const ImportProgress& progress, const ImportFailureReport& report = nullptr);

// An XML document read with the script engine's reader (format XML): the result is the table
// (root) element's content, whose element 0 is the list of "row" elements (or the single row).
class XmlImportDocument {
public:
    // 0 when the document has the table shape; else the reader's code (message: its text) or
    // XML_NO_TABLE ("No Table found within xml file.").
    static constexpr uint32_t XML_NO_TABLE = 0xFFFFFFFF;
    uint32_t Parse(const uint8_t* data, size_t size, std::u16string* message);
    // Fields proposed from every row's elements, fixed-size types first.
    std::vector<ImportField> ProposeFields();
    size_t RowCount() const { return rows_.size(); }
    TVariable& Row(size_t i) { return *rows_[i]; }

private:
    TVariable document_;
    std::vector<TVariable*> rows_;
};

ImportResult ImportXml(CQuarnix& engine, const ImportTable& table, const std::vector<ImportField>& fields,
                       XmlImportDocument& document, const ImportProgress& progress,
                       const ImportFailureReport& report = nullptr);
