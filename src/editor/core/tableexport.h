// Table export: every object of a table written to a file as delimited text or as an XML
// document (UTF-8).
//
// TableTextWriter turns objects into the file's bytes:
//  - delimited text: an optional header line ("Object ID", "Signature", the top-level field
//    names), then per object its ID (signed decimal), "0x" and the signature as four
//    upper-case hexadecimal digits, and each top-level field's text, separated by the
//    delimiter, ending in CR LF.  UTF-16 text becomes 8-bit text unit by unit; a USTR or
//    CHAR16 value or field name holding a character above U+00FF cannot be written so, and
//    the export stops (EXPORT_UNSTORABLE) rather than drop it.  With quoting, ASTR, USTR and the hexadecimal and pattern texts stand
//    between double quotes (an empty binary or pattern value writes nothing at all);
//  - XML: the declaration, the table element, one "row" element per object holding
//    "objectID", "signature" and one element per top-level field, SUB_TABLE rows nested as
//    "row" elements.  Element names keep only the characters that XML names allow (any other
//    becomes "_"; an empty name is "_"); texts are escaped (&quot; &amp; &lt; &gt;), LF becomes
//    CR LF, characters below 0x20 other than tab, CR and LF are left out, and the output is
//    valid UTF-8 (unpaired surrogates become U+FFFD).  A row ends at the first field that would
//    start at or beyond the end of the object's data.
// Every length prefix is clamped to the object's data; nothing is read at or beyond its end.
//
// ExportTable reads the objects without locks in object-ID order (each written before the
// next is read, as the engine's object buffer lasts until the next call) and writes the file
// through QSaveFile: the file is replaced only when everything was written; a failed write, a
// failed read or a cancel keeps any previous file.
#pragma once

#include "quarnix.h"

#include <cstdint>
#include <functional>
#include <string>

struct ExportOptions {
    bool textFormat = false;   // false: XML
    bool tabDelimited = true;  // text: a tab between fields, else `delimiter`
    std::string delimiter;     // 8-bit, any length (also empty)
    bool includeHeaders = true;
    bool quoteStrings = true;
};

class TableTextWriter {
public:
    // schema: the table's name and top-level fields (with offsets, as GetTableSchema gives them).
    TableTextWriter(const CQuarnix::Schema& schema, const ExportOptions& options, std::string* out);
    // The header line (text, when asked for) or the declaration and the table's start tag.
    void Begin();
    // One object; false when a field of a type without a text form ended its line or row early.
    bool WriteObject(const CQuarnix::Object& object);
    // XML: the table's end tag (only for a complete export).
    void End();
    // Delimited text: the first character met that 8-bit text cannot hold (0: none yet) and
    // the name of its field (null for a character of the header line).
    char32_t RefusedCharacter() const { return refusedCharacter_; }
    const char16_t* RefusedField() const { return refusedField_; }

private:
    bool WriteTextObject(const CQuarnix::Object& object);
    bool WriteXmlObject(const CQuarnix::Object& object);
    bool WriteXmlFields(const CQuarnix::SchemaField* fields, uint32_t count, const uint8_t* element,
                        const uint8_t* variable, const uint8_t* end, int depth);

    const CQuarnix::Schema& schema_;
    const ExportOptions& options_;
    std::string* out_;
    void CheckNarrow(const char16_t* text, size_t units, const char16_t* field);

    std::string delimiter_;
    std::string tableName_;
    char32_t refusedCharacter_ = 0;
    const char16_t* refusedField_ = nullptr;
};

enum ExportStatus : uint32_t {
    EXPORT_OK = 0,
    EXPORT_OPEN_FAILED = 1,  // the file could not be created (fileError holds the reason)
    EXPORT_WRITE_FAILED = 2, // writing or replacing the file failed (fileError)
    EXPORT_READ_FAILED = 3,  // ReadObject failed with another code than 32 (engineResult)
    EXPORT_CANCELLED = 4,
    EXPORT_UNSTORABLE = 5,   // delimited text cannot hold a character (refused*); no file written
};

struct ExportResult {
    ExportStatus status = EXPORT_OK;
    uint64_t objects = 0;              // objects written
    uint64_t incompleteObjects = 0;    // objects with a field of a type without a text form
    unsigned long long engineResult = 0;
    std::u16string fileError;
    char32_t refusedCharacter = 0;   // EXPORT_UNSTORABLE: the character,
    std::u16string refusedField;     // its field (empty: a field name of the header line)
    long long refusedObjectId = 0;   // and its object (0: the header line)
};

// progress(objects written so far, objects in the table) is called every few hundred objects;
// returning false cancels the export.
using ExportProgress = std::function<bool(uint64_t done, uint64_t total)>;

// The export of the open table tableId under schema into path (the name as given: no extension
// is added here).
ExportResult ExportTable(CQuarnix& engine, unsigned int tableId, const CQuarnix::Schema& schema,
                         const std::u16string& path, const ExportOptions& options, const ExportProgress& progress);

// The export dialog's names: "<folder>/<table>.xml", the extension appended to a name that
// does not end in it (compared without regard to case; a text-format name ending in ".csv"
// keeps it), and the swap of ".xml" and ".txt"
// when the text-format box changes.
std::u16string DefaultExportPath(const std::u16string& folder, const std::u16string& tableName);
std::u16string WithExportExtension(const std::u16string& name, bool textFormat);
std::u16string SwapExportExtension(const std::u16string& name, bool textFormat);
