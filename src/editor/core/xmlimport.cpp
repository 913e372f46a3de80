// The XML import: the document's shape, the field proposal and the loading of the rows (see
// tableimport.h).
#include "editor/core/importencoding.h"
#include "editor/core/importschema.h"
#include "editor/core/tableimport.h"
#include "editor/core/tablelayout.h"
#include "editor/core/valuefit.h"
#include "platform/crt.h"
#include "platform/winapi.h"

#include <algorithm>
#include <cstring>

namespace {

using importschema::NewTable;
using importschema::ObjectBuilder;

constexpr unsigned int FORMAT_XML = 13;
constexpr uint64_t PROGRESS_STEP = 256;

unsigned Kind(const TVariable& value) {
    return value.Type(nullptr) & 63u;
}

bool IsStructure(const TVariable& value) {
    return Kind(value) == TVariable::STRUCTURE;
}

// A structure without labelled elements: the reader's list of repeated elements.
bool IsList(const TVariable& value) {
    return IsStructure(value) && value.FirstLabel() == nullptr;
}

// Element 0 of a structure (the first index), or null.
TVariable* FirstElement(TVariable& value) {
    if (!IsStructure(value))
        return nullptr;
    const long long i = value.FindIndex(TVariable::FIRST, 0);
    return i < value.length ? &value[i] : nullptr;
}

// The rows of a table or SUB_TABLE element: the elements of its list of "row" elements, or
// its single "row" element.
template <class Visit> void ForEachRow(TVariable& element, Visit visit) {
    TVariable* first = FirstElement(element);
    if (first == nullptr || !IsStructure(*first))
        return;
    if (!IsList(*first)) {
        visit(*first);
        return;
    }
    for (long long i = first->FindIndex(TVariable::FIRST, 0); i < first->length;
         i = first->FindIndex(TVariable::NEXT, i))
        if (IsStructure((*first)[i]))
            visit((*first)[i]);
}

// A text element holding a character above U+00FF, which an ASTR field cannot hold.
bool WiderThanEightBit(TVariable& element) {
    const unsigned kind = Kind(element);
    if (kind != TVariable::ASTRING && kind != TVariable::WSTRING)
        return false;
    const char* text = element.AString(0u);
    std::string eightBit;
    return EightBitOf(text ? text : "", &eightBit) != 0;
}

// Proposes fields from one row's labelled elements (in document order) into nodes.
void ProposeFrom(TVariable& row, std::vector<ImportField>* nodes) {
    size_t hint = 0;
    for (long long i = row.FindIndex(TVariable::FIRST, 0); i < row.length; i = row.FindIndex(TVariable::NEXT, i)) {
        TVariable& element = row[i];
        const char16_t* label = element.GetLabel();
        if (label == nullptr)
            continue;
        const unsigned kind = Kind(element);
        ImportField* node = nullptr;
        if (hint < nodes->size() && (*nodes)[hint].name == label)
            node = &(*nodes)[hint];
        for (size_t n = 0; node == nullptr && n < nodes->size(); ++n)
            if ((*nodes)[n].name == label)
                node = &(*nodes)[n];
        if (node == nullptr) {
            ImportField field;
            field.name = label;
            switch (kind) {
            case TVariable::BOOLEAN: field.type = CQuarnix::BOOL; field.length = 1; break;
            case TVariable::INTEGER: field.type = CQuarnix::INT64; field.length = 8; break;
            case TVariable::DECIMAL: field.type = CQuarnix::FLOAT64; field.length = 8; break;
            case TVariable::STRUCTURE: field.type = CQuarnix::SUB_TABLE; field.length = 4; break;
            default: field.type = WiderThanEightBit(element) ? CQuarnix::USTR : CQuarnix::ASTR; field.length = 0; break;
            }
            field.oldNumber = static_cast<int32_t>(nodes->size());
            nodes->push_back(std::move(field));
            node = &nodes->back();
        } else if (node->type == CQuarnix::ASTR && WiderThanEightBit(element)) {
            node->type = CQuarnix::USTR;
        } else if (node->type == CQuarnix::BOOL || node->type == CQuarnix::INT64 || node->type == CQuarnix::FLOAT64) {
            if (kind == TVariable::ASTRING)
                node->type = WiderThanEightBit(element) ? CQuarnix::USTR : CQuarnix::ASTR;
            else if (kind == TVariable::STRUCTURE)
                node->type = CQuarnix::SUB_TABLE;
        }
        hint = static_cast<size_t>(node - nodes->data()) + 1;
        if (kind == TVariable::STRUCTURE) {
            node->type = CQuarnix::SUB_TABLE;
            node->length = 4;
            bool first = true;
            ForEachRow(element, [&](TVariable& subRow) {
                if (first)
                    ProposeFrom(subRow, &node->children);
                first = false;
            });
        }
    }
}

// Fixed-size types first, each group in first-seen order, at every level.
void Reorder(std::vector<ImportField>* nodes) {
    std::stable_partition(nodes->begin(), nodes->end(),
                          [](const ImportField& f) { return tablelayout::IsFixed(f.type); });
    for (ImportField& node : *nodes)
        Reorder(&node.children);
}

// The row being stored: its number (from 1), the field whose element is read, the first
// character refused for an 8-bit field (0: none), and the refusal of a value that is not a
// value of its field (empty: none).
struct RowContext {
    std::string text;
    std::string bytes;
    uint64_t row = 0;
    const std::u16string* field = nullptr;
    uint32_t refused = 0;
    std::u16string refusedField;
    std::u16string unfit;
};

// Whether an element of this kind is read as text for a fixed field, and so must be a value of
// it (ImportedValueFits): a whole number for an integer field (a fraction or a text is not), a
// number for a floating-point one, True or False for a Boolean, a date in the editor's format
// for a date that the document did not give as a time.
bool ReadAsText(uint32_t type, unsigned kind) {
    switch (type) {
    case CQuarnix::BOOL: return kind != TVariable::BOOLEAN;
    case CQuarnix::FLOAT32: case CQuarnix::FLOAT64: return kind != TVariable::INTEGER && kind != TVariable::DECIMAL;
    case CQuarnix::DATE: case CQuarnix::FILETIME:
        return kind != TVariable::UTC_TIME && kind != TVariable::DATE && kind != TVariable::INTEGER;
    case CQuarnix::INT8: case CQuarnix::UINT8: case CQuarnix::INT16: case CQuarnix::UINT16: case CQuarnix::INT32:
    case CQuarnix::UINT32: case CQuarnix::OBJECTID: case CQuarnix::INT64: case CQuarnix::UINT64:
    case CQuarnix::OBJECTID64: case CQuarnix::ARRAY:
        return true;
    default: return false;
    }
}

// An element's 8-bit text (ASTR holds one byte per character U+0000-U+00FF): a character above
// U+00FF is refused, noted in the context, and the text ends before it.
std::string_view ElementText(TVariable& element, RowContext& context) {
    if (Kind(element) == TVariable::NONE) {
        context.text.clear();
        return context.text;
    }
    const char* text = element.AString(0u);
    if (const uint32_t refused = EightBitOf(text ? text : "", &context.text); refused != 0 && context.refused == 0) {
        context.refused = refused;
        context.refusedField = context.field ? *context.field : std::u16string();
    }
    return context.text;
}

uint64_t FileTimeBits(const FILETIME& time) {
    return (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

// A fixed value from an element; false: the type has no conversion.
bool StoreFixed(const CQuarnix::SchemaField& record, TVariable& element, uint8_t* destination, RowContext& context) {
    const unsigned kind = Kind(element);
    if (kind == TVariable::NONE)
        return record.type != CQuarnix::RECT && record.type != CQuarnix::CUBE;
    auto put = [&](auto value) { std::memcpy(destination, &value, sizeof value); };
    if (ReadAsText(record.type, kind)) {
        const char16_t* text = element.WString(0u);
        if (!ImportedValueFits(record.type, record.length, text != nullptr ? text : u"")) {
            context.unfit = UnfitImportMessage(u"Row", context.row, 0, context.field != nullptr ? context.field->c_str() : u"",
                                               record.type, record.length, text);
            return false;
        }
    }
    switch (record.type) {
    case CQuarnix::BOOL: *destination = element.Boolean() ? 1 : 0; return true;
    case CQuarnix::CHAR16: {
        const char16_t* text = element.WString(0u);
        put(static_cast<uint16_t>(text ? text[0] : 0));
        return true;
    }
    case CQuarnix::INT8: case CQuarnix::UINT8: case CQuarnix::INT16: case CQuarnix::UINT16: case CQuarnix::INT32:
    case CQuarnix::UINT32: case CQuarnix::OBJECTID: case CQuarnix::INT64: {
        const long long value = element.Integer(0u);
        std::memcpy(destination, &value, tablelayout::FixedSize(record.type, record.length));
        return true;
    }
    case CQuarnix::UINT64: case CQuarnix::OBJECTID64:
        if (kind == TVariable::INTEGER)
            put(element.Integer(0u));
        else
            return importschema::ConvertFixedText(record.type, record.length, ElementText(element, context), destination);
        return true;
    case CQuarnix::FLOAT32: put(static_cast<float>(element.Decimal(0u))); return true;
    case CQuarnix::FLOAT64: put(element.Decimal(0u)); return true;
    case CQuarnix::DATE: case CQuarnix::FILETIME:
        if (kind == TVariable::UTC_TIME || kind == TVariable::DATE || kind == TVariable::INTEGER) {
            const uint64_t time = FileTimeBits(element.UTCTime(false));
            if (record.type == CQuarnix::DATE)
                put(static_cast<uint32_t>(time / 864000000000ull));
            else
                put(time);
            return true;
        }
        return importschema::ConvertFixedText(record.type, record.length, ElementText(element, context), destination);
    default:
        // CHAR8 and ARRAY from the element's text; RECT and CUBE have no conversion.
        return importschema::ConvertFixedText(record.type, record.length, ElementText(element, context), destination);
    }
}

bool StoreVariable(const CQuarnix::SchemaField& record, TVariable& element, std::string* value, RowContext& context);

// The rows of a SUB_TABLE value: a u32 total, then each row (fixed sub-fields at their offsets
// from the row's start, variable ones after the last value written).
void SubTableValue(const CQuarnix::SchemaField& record, TVariable& element, std::string* out, RowContext& context) {
    out->assign(4, '\0');
    ForEachRow(element, [&](TVariable& row) {
        const size_t rowStart = out->size();
        size_t position = rowStart;
        std::string value;
        for (uint32_t j = 0; j < record.subFieldTotal; ++j) {
            const CQuarnix::SchemaField& sub = record.subFields[j];
            TVariable& e = row[sub.name];
            const size_t start = rowStart + sub.offset;
            if (tablelayout::IsFixed(sub.type)) {
                const size_t size = tablelayout::FixedSize(sub.type, sub.length);
                if (out->size() < start + size)
                    out->resize(start + size, '\0');
                // A refusal names the sub-field.
                const std::u16string subName = sub.name != nullptr ? sub.name : u"";
                const std::u16string* outer = context.field;
                context.field = &subName;
                StoreFixed(sub, e, reinterpret_cast<uint8_t*>(out->data() + start), context);
                context.field = outer;
                position = start + size;
            } else {
                position = std::max(position, start);
                if (!StoreVariable(sub, e, &value, context))
                    importschema::EmptyValue(sub.type, &value);
                out->resize(position, '\0');
                out->append(value);
                position = out->size();
            }
        }
        out->resize(std::max(out->size(), position), '\0');
    });
    const uint32_t total = static_cast<uint32_t>(out->size());
    std::memcpy(out->data(), &total, 4);
}

bool StoreVariable(const CQuarnix::SchemaField& record, TVariable& element, std::string* value, RowContext& context) {
    value->clear();
    switch (record.type) {
    case CQuarnix::ASTR:
        value->assign(ElementText(element, context));
        value->resize(std::min(value->size(), value->find('\0')));
        value->push_back('\0');
        return context.refused == 0;
    case CQuarnix::USTR: {
        const char16_t* text = Kind(element) == TVariable::NONE ? u"" : element.WString(0u);
        size_t n = 0;
        while (text && text[n] != 0)
            ++n;
        value->assign(reinterpret_cast<const char*>(text), 2 * n);
        value->append(2, '\0');
        return true;
    }
    case CQuarnix::SBSTR: case CQuarnix::BSTR:
        context.bytes.clear();
        importschema::PackHex(ElementText(element, context), true, SIZE_MAX, &context.bytes);
        importschema::PrefixedBytes(record.type, context.bytes, value);
        return true;
    case CQuarnix::SUB_TABLE:
        SubTableValue(record, element, value, context);
        return context.unfit.empty(); // a sub-field's value that is not one fails the row
    default:
        importschema::EmptyValue(record.type, value);
        return false;
    }
}

long long RowObjectId(TVariable& element, RowContext& context) {
    if (Kind(element) == TVariable::INTEGER)
        return element.Integer(0u);
    if (Kind(element) == TVariable::NONE)
        return 0;
    const std::string_view text = ElementText(element, context);
    const std::string copy(text);
    const char* p = copy.c_str();
    while (crt::isspace(static_cast<unsigned char>(*p)))
        ++p;
    return *p == '-' ? crt::strtoll(p, nullptr, 10) : static_cast<long long>(crt::strtoull(p, nullptr, 10));
}

// The encoding named in the XML declaration at the start of the text, or empty; *at and *length
// give its place.
std::string DeclaredEncoding(std::string_view text, size_t* at, size_t* length) {
    if (text.substr(0, 5) != "<?xml")
        return std::string();
    const size_t close = text.find("?>");
    const std::string_view declaration = text.substr(0, close);
    const size_t name = declaration.find("encoding");
    if (name == std::string_view::npos)
        return std::string();
    size_t p = declaration.find_first_of("\"'", name);
    if (p == std::string_view::npos)
        return std::string();
    const size_t end = declaration.find(declaration[p], p + 1);
    if (end == std::string_view::npos)
        return std::string();
    *at = p + 1;
    *length = end - p - 1;
    std::string encoding(declaration.substr(p + 1, end - p - 1));
    for (char& c : encoding)
        c = static_cast<char>(crt::tolower(static_cast<unsigned char>(c)));
    return encoding;
}

// The document as UTF-8, which the reader takes: a byte-order mark (UTF-8 or UTF-16) decides
// the encoding; without one a document declared as ISO-8859-1 (Latin-1) has one byte per
// character; any other stays as it is (the reader refuses encodings it does not know).  A
// converted document's declaration names UTF-8.
std::string XmlTextAsUtf8(const uint8_t* data, size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    size_t at = 0, length = 0;
    std::string text;
    const std::string declared = DeclaredEncoding(raw, &at, &length);
    const bool mark = (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) ||
                      (size >= 2 && ((data[0] == 0xFF && data[1] == 0xFE) || (data[0] == 0xFE && data[1] == 0xFF)));
    if (mark)
        text = ImportTextAsUtf8(data, size);
    else if (declared == "iso-8859-1" || declared == "latin1" || declared == "iso_8859-1" || declared == "l1")
        text = Utf8OfEightBit(raw);
    else
        return std::string(raw);
    if (!DeclaredEncoding(text, &at, &length).empty())
        text.replace(at, length, "UTF-8");
    return text;
}

} // namespace

uint32_t XmlImportDocument::Parse(const uint8_t* data, size_t size, std::u16string* message) {
    rows_.clear();
    const std::string text = XmlTextAsUtf8(data, size);
    TVariable options;
    document_.SetStructure(reinterpret_cast<const unsigned char*>(text.c_str()), FORMAT_XML, options, nullptr);
    if (Kind(options) == TVariable::ERROR_MSG) {
        TVariable shown = options.ToString(0u);
        const char16_t* t = shown.WString(0u);
        message->assign(t ? t : u"");
        const long long code = options.Integer(0u);
        return code != 0 ? static_cast<uint32_t>(code) : 1u;
    }
    // The reader gives the root (the table element) as the document itself.
    TVariable* table = &document_;
    TVariable* first = FirstElement(*table);
    if (first == nullptr || !IsStructure(*first)) {
        char16_t text16[96];
        crt::swprintf(text16, 96, u"No Table found within xml file.\nError code = %d", static_cast<int>(GetLastError()));
        message->assign(text16);
        return XML_NO_TABLE;
    }
    ForEachRow(*table, [&](TVariable& row) { rows_.push_back(&row); });
    return 0;
}

std::vector<ImportField> XmlImportDocument::ProposeFields() {
    std::vector<ImportField> nodes;
    for (TVariable* row : rows_)
        ProposeFrom(*row, &nodes);
    Reorder(&nodes);
    return nodes;
}

ImportResult ImportXml(CQuarnix& engine, const ImportTable& table, const std::vector<ImportField>& fields,
                       XmlImportDocument& document, const ImportProgress& progress,
                       const ImportFailureReport& report) {
    ImportResult result;
    NewTable newTable;
    if (!newTable.Make(engine, table, fields, &result))
        return result;
    const CQuarnix::Schema& schema = newTable.Schema();
    ObjectBuilder object(newTable);
    RowContext context;
    const ImportField* idField = newTable.ObjectIdField();
    const size_t rows = document.RowCount();
    bool lastAdded = true; // no rows: nothing failed
    for (size_t r = 0; r < rows; ++r) {
        TVariable& row = document.Row(r);
        object.Start();
        context.row = r + 1;
        context.refused = 0;
        context.field = idField ? &idField->name : nullptr;
        const long long objectId = idField ? RowObjectId(row[idField->name.c_str()], context) : 0;
        context.refused = 0; // the object-ID column is read as a number
        context.unfit.clear();
        bool converted = true;
        for (uint32_t k = 0; k < schema.fieldTotal && converted; ++k) {
            const CQuarnix::SchemaField& record = schema.fields[k];
            context.field = &newTable.Field(k).name;
            TVariable& element = row[newTable.Field(k).name.c_str()];
            converted = tablelayout::IsFixed(record.type) ? StoreFixed(record, element, object.Fixed(k), context)
                                                          : StoreVariable(record, element, &object.Variable(k), context);
            converted = converted && context.refused == 0;
        }
        const char16_t* operation = nullptr;
        const unsigned long long stored = converted ? object.Store(engine, objectId, &operation) : 0;
        lastAdded = converted && stored == 0;
        if (!lastAdded) {
            const std::u16string refusal =
                context.refused != 0 ? NoEightBitFormText(u"Row", r + 1, context.refused, context.refusedField) : u"";
            const std::u16string_view message =
                converted                ? std::u16string_view()
                : context.refused != 0 ? std::u16string_view(refusal)
                : !context.unfit.empty() ? std::u16string_view(context.unfit)
                                       : std::u16string_view(importschema::kNoConversion);
            if (report)
                report(ImportFailure{r + 1, operation, stored, message});
            if (result.failures++ == 0) {
                result.failedLine = r + 1;
                result.operation = operation;
                result.engineResult = stored;
                result.message = message;
            }
        } else {
            ++result.objects;
        }
        if (progress && (r + 1) % PROGRESS_STEP == 0 && !progress(r + 1, rows)) {
            result.status = IMPORT_CANCELLED;
            return result;
        }
    }
    // Rows that failed were skipped; the work is committed when the last row was added.
    if (!lastAdded) {
        result.status = IMPORT_FAILED;
        return result;
    }
    importschema::Commit(engine, rows, progress, &result);
    return result;
}
