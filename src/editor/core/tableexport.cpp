// The table export's writers and the export run (see tableexport.h).
#include "editor/core/tableexport.h"

#include "editor/core/exporttext.h"
#include "editor/core/settings.h"
#include "editor/core/tablelayout.h"
#include "editor/core/valuetext.h"
#include "platform/crt.h"

#include <cstring>

#include <QSaveFile>
#include <QString>

namespace {

using namespace tablelayout;
using namespace exporttext;

// The low half holds the code 32 and a higher bit is set as well, so ExportTable must compare the
// full 64-bit result and not just the code.
constexpr unsigned long long ENGINE_NO_FURTHER_OBJECT = 0x100000020ull; // engine code 32
// Compared after a whole object has been written, so the buffer can grow past this by the length
// of one object.
constexpr size_t FLUSH_SIZE = 1 << 16;
constexpr uint64_t PROGRESS_STEP = 256;

const char kIndent[] = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";

void Indent(std::string* out, int depth) {
    // kIndent holds 16 tabs; the cap keeps append from reading beyond them, and deeper levels
    // share the same indent.
    out->append(kIndent, static_cast<size_t>(depth < 16 ? depth : 16));
}

bool Quoted(uint32_t type) {
    switch (type) {
    case CQuarnix::ASTR: case CQuarnix::USTR: case CQuarnix::ARRAY: case CQuarnix::SBSTR: case CQuarnix::BSTR:
    case CQuarnix::SUB_TABLE: case CQuarnix::PATTERN2D: case CQuarnix::PATTERN3D: return true;
    default: return false;
    }
}

// Ends a quoted text field written from mark (its opening quote) on.  A text whose written form
// ends in a backslash would read back wrong: the import takes a backslash before a quote for
// the escaped quote of a text, so the closing quote would not close and the field would run
// on into the next ones.  Such a text is written without quotes when it holds nothing that
// quotes protect (a quote, a line end or the delimiter); otherwise a zero byte ends its text
// before the closing quote (the import's text of a field ends at a zero byte).
void CloseQuotedText(std::string* out, size_t mark, size_t valueStart, const std::string& delimiter) {
    // This view points into *out, so every test on it must be finished before *out is changed
    // below.
    const std::string_view value(out->data() + valueStart, out->size() - valueStart);
    if (value.empty() || value.back() != '\\') {
        out->push_back('"');
        return;
    }
    // A delimiter found in the value followed by the delimiter itself ends the field early.
    const std::string tail = std::string(value) + delimiter;
    const bool needsQuotes = value.find_first_of("\"\r\n") != std::string_view::npos ||
                             (!delimiter.empty() && tail.find(delimiter) < value.size());
    if (!needsQuotes) {
        out->erase(mark, 1);
        return;
    }
    out->push_back('\0');
    out->push_back('"');
}

} // namespace

TableTextWriter::TableTextWriter(const CQuarnix::Schema& schema, const ExportOptions& options, std::string* out)
    : schema_(schema), options_(options), out_(out) {
    // The tab setting wins over a delimiter that is also given.
    delimiter_ = options.tabDelimited ? std::string("\t") : options.delimiter;
    tableName_ = XmlName(schema.tableName);
}

void TableTextWriter::Begin() {
    if (options_.textFormat) {
        if (!options_.includeHeaders)
            return;
        out_->append("Object ID");
        out_->append(delimiter_);
        out_->append("Signature");
        for (uint32_t i = 0; i < schema_.fieldTotal; ++i) {
            out_->append(delimiter_);
            const char16_t* name = schema_.fields[i].name;
            // A null field name marks a refusal as coming from a column heading. ExportTable looks
            // for it right after Begin, before it reads an object.
            CheckNarrow(name, name != nullptr ? crt::wcslen(name) : 0, nullptr);
            AppendNarrow(out_, name);
        }
        out_->append("\r\n");
        return;
    }
    out_->append("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<");
    out_->append(tableName_);
    out_->append(">\r\n");
}

void TableTextWriter::End() {
    if (options_.textFormat)
        return;
    out_->append("</");
    out_->append(tableName_);
    out_->append(">");
}

bool TableTextWriter::WriteObject(const CQuarnix::Object& object) {
    return options_.textFormat ? WriteTextObject(object) : WriteXmlObject(object);
}

bool TableTextWriter::WriteTextObject(const CQuarnix::Object& object) {
    char number[64];
    crt::snprintf(number, sizeof number, "%lld", object.objectId);
    out_->append(number);
    out_->append(delimiter_);
    // At least four hexadecimal digits are written: a signature of 0x2A comes out as 0x002A.
    crt::snprintf(number, sizeof number, "0x%04X", static_cast<unsigned>(object.signature));
    out_->append(number);
    const uint8_t* data = object.data;
    const uint8_t* end = data ? data + object.dataLength : nullptr;
    // Follows the variable-size values through the object. It starts at the object's own variable
    // data, is raised to a field's offset when null or lower, and moves on after each value.
    const uint8_t* variable = object.variableData;
    bool complete = true;
    for (uint32_t i = 0; i < schema_.fieldTotal && complete; ++i) {
        const CQuarnix::SchemaField& field = schema_.fields[i];
        // Written before it is known whether the field has data, so a missing value leaves an
        // empty column and the later ones stay in place.
        out_->append(delimiter_);
        const uint8_t* at = nullptr;
        if (IsFixed(field.type)) {
            at = data + field.offset;
        } else {
            if (variable == nullptr || variable < data + field.offset)
                variable = data + field.offset;
            at = variable;
        }
        const bool quote = options_.quoteStrings && Quoted(field.type);
        const size_t mark = out_->size();
        if (quote)
            out_->push_back('"');
        const size_t valueStart = out_->size();
        const uint8_t* next = nullptr;
        // A variable-size field may start exactly at the end and still be handed to
        // AppendFieldText, while a fixed-size one there has no bytes and stays empty.
        if (at < end || (!IsFixed(field.type) && at <= end))
            next = AppendFieldText(out_, field.type, field.length, at, end, false, &complete);
        if (!IsFixed(field.type) && next)
            variable = next;
        // Both types hold 16-bit characters, which the 8-bit text output may be unable to
        // represent. The check uses the stored units, not the text already written.
        if ((field.type == CQuarnix::USTR || field.type == CQuarnix::CHAR16) && next != nullptr && next > at) {
            // The span from at to next is in bytes, so 8 bytes make 4 units. They are copied
            // because the stored bytes need not be aligned for char16_t.
            std::u16string units(static_cast<size_t>(next - at) / 2, u'\0');
            std::memcpy(units.data(), at, units.size() * 2);
            CheckNarrow(units.c_str(), field.type == CQuarnix::CHAR16 ? 1 : units.size(), field.name);
        }
        if (quote) {
            const bool textType = field.type == CQuarnix::ASTR || field.type == CQuarnix::USTR;
            // An empty value of another quoted type loses its opening quote and leaves the column
            // blank. An empty ASTR or USTR is closed as a pair of quotes.
            if (!textType && out_->size() == valueStart)
                out_->resize(mark);
            else if (textType)
                CloseQuotedText(out_, mark, valueStart, delimiter_);
            else
                out_->push_back('"');
        }
    }
    // The line is ended even when complete was cleared and the loop stopped early, so the next
    // object starts on a line of its own.
    out_->append("\r\n");
    return complete;
}

// Notes the first character of a text (at most `units` units, up to a terminator) that 8-bit
// text cannot hold.
void TableTextWriter::CheckNarrow(const char16_t* text, size_t units, const char16_t* field) {
    // The first refusal stays: later calls return at once, so the character and field reported
    // belong together.
    if (refusedCharacter_ != 0 || text == nullptr)
        return;
    // Exactly `units` units are read from text, so the caller must vouch for that many. The copy
    // adds a terminator, which a single CHAR16 lacks.
    std::u16string part(text, units);
    if (char32_t refused = FirstUnstorableCharacter(CQuarnix::ASTR, part.c_str())) {
        refusedCharacter_ = refused;
        refusedField_ = field;
    }
}

bool TableTextWriter::WriteXmlObject(const CQuarnix::Object& object) {
    char number[64];
    out_->append("\t<row>\r\n\t\t<objectID>");
    crt::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(object.objectId));
    out_->append(number);
    out_->append("</objectID>\r\n\t\t<signature>");
    crt::snprintf(number, sizeof number, "0x%04X", static_cast<unsigned>(object.signature));
    out_->append(number);
    out_->append("</signature>\r\n");
    const uint8_t* data = object.data;
    const bool complete = WriteXmlFields(schema_.fields, schema_.fieldTotal, data, object.variableData,
                                         data ? data + object.dataLength : nullptr, 2);
    out_->append("\t</row>\r\n");
    return complete;
}

// The fields of an object (depth 2) or of a SUB_TABLE row (deeper), each as an element; the
// row ends at the first field that would start at or beyond end.
bool TableTextWriter::WriteXmlFields(const CQuarnix::SchemaField* fields, uint32_t count, const uint8_t* element,
                                     const uint8_t* variable, const uint8_t* end, int depth) {
    bool complete = true;
    for (uint32_t i = 0; i < count && complete; ++i) {
        const CQuarnix::SchemaField& field = fields[i];
        // Subtracting first avoids forming a pointer beyond the data. These early exits leave
        // complete true, so an object that merely ends before its last fields is not counted as
        // incomplete.
        if (element == nullptr || field.offset >= static_cast<size_t>(end - element))
            break;
        const uint8_t* at = element + field.offset;
        if (!IsFixed(field.type)) {
            // The offset is the earliest place for a variable-size value; once an earlier one has
            // ended further on, the value starts there instead.
            if (variable != nullptr && variable > at)
                at = variable;
            if (at >= end)
                break;
        } else if (FixedSize(field.type, field.length) > static_cast<size_t>(end - at)) {
            // An 8-byte field with 5 bytes left is dropped together with the fields after it,
            // before its opening tag is written, so no element is left open.
            break;
        }
        const std::string name = XmlName(field.name);
        Indent(out_, depth);
        out_->push_back('<');
        out_->append(name);
        out_->push_back('>');
        const uint8_t* next = nullptr;
        if (field.type == CQuarnix::SUB_TABLE) {
            const uint8_t* body = nullptr;
            size_t size = 0;
            next = VariableValue(field.type, at, end, &body, &size);
            if (size > 0) {
                out_->append("\r\n");
                const uint8_t* rowEnd = body + size;
                const uint8_t* row = body;
                while (row < rowEnd) {
                    Indent(out_, depth + 1);
                    out_->append("<row>\r\n");
                    const uint8_t* after = row;
                    // The call stands before && so that the row is written even when an earlier
                    // one was incomplete. Null for variable makes the row's variable values start
                    // from its own offsets, not from the object's.
                    complete = WriteXmlFields(field.subFields, field.subFieldTotal, row, nullptr, rowEnd, depth + 2) &&
                               complete;
                    // WriteXmlFields does not report where it stopped, so the row's end is worked
                    // out separately.
                    after = RowEnd(field.subFields, field.subFieldTotal, row, rowEnd);
                    Indent(out_, depth + 1);
                    out_->append("</row>\r\n");
                    // Without a step forward the same row would be written again without end.
                    if (after <= row)
                        break;
                    row = after;
                }
                Indent(out_, depth);
            }
        } else {
            next = AppendFieldText(out_, field.type, field.length, at, end, true, &complete);
        }
        out_->append("</");
        out_->append(name);
        out_->append(">\r\n");
        if (!IsFixed(field.type) && next)
            variable = next;
    }
    return complete;
}

ExportResult ExportTable(CQuarnix& engine, unsigned int tableId, const CQuarnix::Schema& schema,
                         const std::u16string& path, const ExportOptions& options, const ExportProgress& progress) {
    ExportResult result;
    // QSaveFile writes to a temporary file and replaces the target on commit, so an export that is
    // cancelled or fails leaves an existing file as it was.
    QSaveFile file(QString::fromUtf16(path.data(), static_cast<qsizetype>(path.size())));
    if (!file.open(QIODevice::WriteOnly)) {
        result.status = EXPORT_OPEN_FAILED;
        result.fileError = file.errorString().toStdU16String();
        return result;
    }
    long long total = 0;
    // The total serves progress reports alone, so failing to get it does not stop the export.
    if (engine.GetDatabaseParameter(CQuarnix::OBJECT_TOTAL, &total, tableId) != 0)
        total = 0;
    std::string buffer;
    buffer.reserve(FLUSH_SIZE + 4096);
    // The writer appends through this pointer, so flush empties the same string between objects
    // and never swaps it for another.
    TableTextWriter writer(schema, options, &buffer);
    writer.Begin();
    auto refuse = [&](long long objectId) {
        file.cancelWriting();
        result.status = EXPORT_UNSTORABLE;
        result.refusedCharacter = writer.RefusedCharacter();
        result.refusedField = writer.RefusedField() != nullptr ? writer.RefusedField() : u"";
        result.refusedObjectId = objectId;
        return result;
    };
    if (writer.RefusedCharacter() != 0)
        return refuse(0);
    auto flush = [&]() {
        // A short write counts as failure and leaves the buffer uncleared; an empty buffer
        // succeeds without a write.
        if (!buffer.empty() && file.write(buffer.data(), static_cast<qint64>(buffer.size())) !=
                                   static_cast<qint64>(buffer.size()))
            return false;
        buffer.clear();
        return true;
    };
    CQuarnix::Object object{};
    auto mode = static_cast<CQuarnix::Mode>(CQuarnix::FIRST | CQuarnix::NO_LOCK);
    unsigned long long read = 0;
    while ((read = engine.ReadObject(tableId, mode, &object, 0, nullptr, nullptr)) == 0) {
        // The first read must ask for FIRST; from here on each one continues from the object
        // before.
        mode = static_cast<CQuarnix::Mode>(CQuarnix::NEXT | CQuarnix::NO_LOCK);
        // An incomplete object is still written and also counted in objects; incompleteObjects
        // merely notes how many there were.
        if (!writer.WriteObject(object))
            ++result.incompleteObjects;
        if (writer.RefusedCharacter() != 0)
            return refuse(object.objectId);
        ++result.objects;
        // Leaving here keeps read at 0, which the code after the loop recognizes as a failed
        // write.
        if (buffer.size() >= FLUSH_SIZE && !flush())
            break;
        // Reports come at 256, 512 and so on; an export of 300 objects gets one here and the
        // closing one after the commit. A false answer cancels, and a negative total is passed as
        // 0.
        if (progress && result.objects % PROGRESS_STEP == 0 &&
            !progress(result.objects, static_cast<uint64_t>(total > 0 ? total : 0))) {
            file.cancelWriting();
            result.status = EXPORT_CANCELLED;
            return result;
        }
    }
    if (read != 0 && read != ENGINE_NO_FURTHER_OBJECT) {
        file.cancelWriting();
        result.status = EXPORT_READ_FAILED;
        result.engineResult = read;
        return result;
    }
    // The closing tag is left out when a failed flush ended the loop, since that output is
    // discarded.
    if (read == ENGINE_NO_FURTHER_OBJECT)
        writer.End();
    // The order matters: the remaining buffer is flushed before commit, and commit is not reached
    // if the loop broke off or the flush failed.
    if (read != ENGINE_NO_FURTHER_OBJECT || !flush() || !file.commit()) {
        if (file.isOpen())
            file.cancelWriting();
        result.status = EXPORT_WRITE_FAILED;
        result.fileError = file.errorString().toStdU16String();
        return result;
    }
    // Passes the written count as the total as well, so the last report is complete even if the
    // earlier total was 0 or out of date. The answer is ignored, as the file is already in place.
    if (progress)
        progress(result.objects, result.objects);
    return result;
}

namespace {

bool EndsWithNoCase(const std::u16string& name, const char16_t* suffix) {
    const size_t n = crt::wcslen(suffix);
    // The length test comes first because the subtraction would otherwise point before the start
    // of a shorter name.
    return name.size() >= n && crt::_wcsicmp(name.c_str() + name.size() - n, suffix) == 0;
}

} // namespace

std::u16string DefaultExportPath(const std::u16string& folder, const std::u16string& tableName) {
    return folder + u"/" + tableName + u".xml";
}

std::u16string WithExportExtension(const std::u16string& name, bool textFormat) {
    const char16_t* extension = textFormat ? u".txt" : u".xml";
    // Comma-separated text keeps the name other programs know it by.
    if (textFormat && EndsWithNoCase(name, u".csv"))
        return name;
    // The case of an extension already there is kept: "prices.TXT" stays as it is. Another
    // extension is not replaced, so "prices.xml" becomes "prices.xml.txt" for text.
    return EndsWithNoCase(name, extension) ? name : name + extension;
}

std::u16string SwapExportExtension(const std::u16string& name, bool textFormat) {
    const char16_t* from = textFormat ? u".xml" : u".txt";
    // Both extensions are four characters long, so "a.XML" becomes "a.txt". A name that is nothing
    // but ".xml" stays, as it would have no stem, and so does one ending in ".csv".
    if (name.size() > 4 && EndsWithNoCase(name, from))
        return name.substr(0, name.size() - 4) + (textFormat ? u".txt" : u".xml");
    return name;
}
