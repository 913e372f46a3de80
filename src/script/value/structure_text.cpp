// Structured text of values: the SetStructure readers and the structure branch of the text
// conversions (see structure_text.h).
#include "script/value/structure_text.h"

#include "script/value/format_codes.h"
#include "script/value/notation.h"
#include "script/value/value_ops.h"

using namespace value;

namespace {

const char16_t kEmptyWide[] = u"";
const char kEmptyText[] = "";

// The options value becomes the reader's error: code and message (copied).
void StoreReadError(TVariable* error, uint32_t code, const char16_t* message) {
    ClearValue(error, true);
    error->inlineBuffer.integer = code;
    int64_t units = 0;
    if (message)
        while (message[units]) ++units;
    StoreMessage(error, message, units * 2, false);
    error->inlineBuffer.integer = code;
}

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
    if (!text) return *this;
    char16_t* message = nullptr;
    uint32_t status = 0;
    switch (format) {
    case XML:
    case XML_VERBATIM:
    case HTML:
    case CSV:
    case JSON:
    case PHP:
    case PHP_SERIALIZE: break; // readers not built yet: the value stays NONE
    default: status = ParseNotation(nullptr, nullptr, nullptr, 0, text, nullptr, end, this, &message); break;
    }
    FinishRead<char>(this, options, status, message);
    return *this;
}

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
    TVariable error;
    return SetStructure(text, format, error, nullptr);
}

TVariable value::StructureToString(const TVariable* s, unsigned int format, TVariable&) {
    unsigned char* buffer = nullptr;
    int64_t capacity = 0, length = 0;
    switch (format) {
    case PHP:
    case XML:
    case XML_CANONICAL:
    case JSON:
    case JOIN:
    case HTML:
    case CSV: return TVariable(); // writers not built yet
    default: break;
    }
    TVariable result;
    if (WriteNotationW(s, &buffer, &capacity, &length) == 0)
        result = MakeText(TVariable::WSTRING, buffer, length);
    delete[] buffer;
    return result;
}

namespace {

// Writes with a value's own heap buffer as the writer's buffer.
template <class Write> const unsigned char* IntoHeap(TVariable* s, Write write) {
    int64_t capacity = s->capacity, length = 0;
    const uint32_t status = write(s, &s->heapBuffer, &capacity, &length);
    s->capacity = capacity;
    return status == 0 ? s->heapBuffer : nullptr;
}

} // namespace

const char16_t* value::StructureWString(TVariable* s) {
    const unsigned char* text = IntoHeap(s, WriteNotationW);
    return text ? reinterpret_cast<const char16_t*>(text) : kEmptyWide;
}

const char* value::StructureAString(TVariable* s, unsigned int format) {
    switch (format) {
    case PHP:
    case XML:
    case XML_CANONICAL:
    case JSON:
    case HTML: return kEmptyText; // writers not built yet
    default: break;
    }
    const unsigned char* text = IntoHeap(s, WriteNotation);
    return text ? reinterpret_cast<const char*>(text) : kEmptyText;
}
