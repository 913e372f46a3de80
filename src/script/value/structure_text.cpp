// Structured text of values: the SetStructure readers and the structure branch of the text
// conversions (see structure_text.h).
#include "script/value/structure_text.h"

#include "script/value/csv.h"
#include "script/value/format_codes.h"
#include "script/value/html.h"
#include "script/value/join.h"
#include "script/value/json.h"
#include "script/value/notation.h"
#include "script/value/php.h"
#include "script/value/value_ops.h"
#include "script/value/xml.h"

using namespace value;

namespace {

// These stand in for null when a writer fails, so callers can read the result without a check.
// They are static storage and must not be freed.
const char16_t kEmptyWide[] = u"";
const char kEmptyText[] = "";

// The options value becomes the reader's error: code and message (copied).
void StoreReadError(TVariable* error, uint32_t code, const char16_t* message) {
    ClearValue(error, true);
    error->inlineBuffer.integer = code;
    // The message is counted in UTF-16 units and handed over in bytes, so 5 units are passed as
    // 10. A null message counts as 0 units.
    int64_t units = 0;
    if (message)
        while (message[units]) ++units;
    StoreMessage(error, message, units * 2, false);
    // Setting the code once more after StoreMessage makes the value end up with the reader's code,
    // whatever that call left in the inline buffer.
    error->inlineBuffer.integer = code;
}

// Takes ownership of the message: it is deleted on both paths, so a reader has to hand over a
// new[] array or leave the pointer null. A nonzero status also throws away whatever part of the
// structure the reader had already built, so the target never keeps half a document.
template <class C>
void FinishRead(TVariable* target, TVariable& error, uint32_t status, char16_t* message) {
    if (status) {
        ClearValue(target, true);
        target->type = TVariable::NONE;
        StoreReadError(&error, status, message);
    }
    delete[] message;
}

} // namespace

TVariable& TVariable::SetStructure(const unsigned char* text, unsigned int format, TVariable& options,
                                   const unsigned char** end) {
    ClearValue(this, true);
    type = NONE;
    // A null text is no error: the value stays NONE, and neither options nor *end is written.
    if (!text) return *this;
    char16_t* message = nullptr;
    uint32_t status = 0;
    switch (format) {
    // Both XML codes run the same reader. The second argument, true for XML and false for
    // XML_VERBATIM, is the only difference.
    case XML:
    case XML_VERBATIM:
        status = ParseXML(nullptr, format == XML, text, nullptr, &options, end, this, &message);
        break;
    case HTML: status = ParseHTML(nullptr, text, nullptr, end, this, &message); break;
    case CSV: status = ParseCSV(nullptr, text, nullptr, &options, end, this, &message); break;
    case PHP: status = ParsePHPArray(nullptr, text, nullptr, end, this, &message); break;
    case PHP_SERIALIZE: status = ParsePHPSerialize(nullptr, text, nullptr, end, this, &message, nullptr); break;
    case JSON: status = ParseJSON(nullptr, text, nullptr, end, this, &message, nullptr); break;
    // A code without a case of its own is read as the engine's notation instead of being refused.
    default: status = ParseNotation(nullptr, nullptr, nullptr, 0, text, nullptr, end, this, &message); break;
    }
    FinishRead<char>(this, options, status, message);
    return *this;
}

// The format code is ignored here, because UTF-16 text is read as the engine's notation whatever
// the caller passes.
TVariable& TVariable::SetStructure(const char16_t* text, unsigned int, TVariable& error, const char16_t** end) {
    ClearValue(this, true);
    type = NONE;
    if (!text) return *this;
    char16_t* message = nullptr;
    const uint32_t status = ParseNotationW(nullptr, nullptr, nullptr, 0, text, nullptr, end, this, &message);
    FinishRead<char16_t>(this, error, status, message);
    return *this;
}

TVariable& TVariable::SetStructure(const char16_t* text, unsigned int format) {
    // The error value dies with this call, so a caller of this overload sees a failed read only as
    // a value of type NONE.
    TVariable error;
    return SetStructure(text, format, error, nullptr);
}

TVariable value::StructureToString(const TVariable* s, unsigned int format, TVariable& options) {
    unsigned char* buffer = nullptr;
    int64_t capacity = 0, length = 0;
    uint32_t status;
    // The kind has to match the units of the chosen writer: JOIN and the notation produce UTF-16,
    // the other cases 8-bit text.
    uint32_t kind = TVariable::ASTRING;
    switch (format) {
    case XML: status = WriteXML(s, &options, &buffer, &capacity, &length); break;
    case XML_CANONICAL: status = WriteXMLCanonical(s, &options, &buffer, &capacity, &length); break;
    case HTML: status = WriteHTML(s, &options, &buffer, &capacity, &length); break;
    case CSV: status = WriteCSV(s, &options, &buffer, &capacity, &length); break;
    case JSON: status = WriteJSON(s, &options, &buffer, &capacity, &length); break;
    case PHP: status = WritePHPArray(s, &options, &buffer, &capacity, &length); break;
    case JOIN:
        // No options value at all is told apart from a NONE one: ToString always has one, and a
        // NONE options value means "no separator".
        status = WriteJoin(s, &options, &buffer, &capacity, &length);
        kind = TVariable::WSTRING;
        break;
    default:
        status = WriteNotationW(s, &buffer, &capacity, &length);
        kind = TVariable::WSTRING;
        break;
    }
    TVariable result;
    // The buffer is deleted below, so the new value must hold its own copy of the text. After a
    // failure the result stays a fresh, empty value.
    if (status == 0) result = MakeText(kind, buffer, length);
    else NoteFailure(status); // no text: out of memory or too deep a nesting
    delete[] buffer;
    return result;
}

namespace {

// Writes with a value's own heap buffer as the writer's buffer.
template <class Write> const unsigned char* IntoHeap(TVariable* s, Write write) {
    // Lends the value's heap buffer to the writer, which may replace it with a larger one. The
    // returned pointer is that buffer, so it holds only until the next conversion of the same
    // value writes there.
    int64_t capacity = s->capacity, length = 0;
    const uint32_t status = write(s, &s->heapBuffer, &capacity, &length);
    // The capacity is stored before the status is looked at, because a failing writer may also
    // have freed or replaced the buffer, as TextOut::Finish does when memory ran out. A stale
    // capacity would then describe a buffer that is gone.
    s->capacity = capacity;
    if (status) NoteFailure(status);
    return status == 0 ? s->heapBuffer : nullptr;
}

} // namespace

const char16_t* value::StructureWString(TVariable* s) {
    const unsigned char* text = IntoHeap(s, WriteNotationW);
    return text ? reinterpret_cast<const char16_t*>(text) : kEmptyWide;
}

// The writers get null options here, while StructureToString passes the caller's. CSV and JOIN
// have no case, so they give the 8-bit notation.
const char* value::StructureAString(TVariable* s, unsigned int format) {
    switch (format) {
    case XML:
    case XML_CANONICAL:
    case HTML: {
        // The choice is made between function pointers, so the three writers must keep identical
        // signatures.
        const auto write = format == XML ? WriteXML : format == HTML ? WriteHTML : WriteXMLCanonical;
        const unsigned char* text = IntoHeap(s, [write](const TVariable* v, unsigned char** b, int64_t* c, int64_t* l) {
            return write(v, nullptr, b, c, l);
        });
        return text ? reinterpret_cast<const char*>(text) : kEmptyText;
    }
    case PHP: {
        const unsigned char* text = IntoHeap(s, [](const TVariable* v, unsigned char** b, int64_t* c, int64_t* l) {
            return WritePHPArray(v, nullptr, b, c, l);
        });
        return text ? reinterpret_cast<const char*>(text) : kEmptyText;
    }
    case JSON: {
        const unsigned char* text = IntoHeap(s, [](const TVariable* v, unsigned char** b, int64_t* c, int64_t* l) {
            return WriteJSON(v, nullptr, b, c, l);
        });
        return text ? reinterpret_cast<const char*>(text) : kEmptyText;
    }
    default: break;
    }
    const unsigned char* text = IntoHeap(s, WriteNotation);
    return text ? reinterpret_cast<const char*>(text) : kEmptyText;
}
