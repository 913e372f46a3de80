// Error reporting of the compiler.
#include "script/compiler/report.h"

#include "script/value/diagnostics.h"
#include "script/value/scanner.h"
#include "script/value/value.h"

#include <new>
#include <string>

namespace {

// Counted in UTF-16 units without the terminator, so the buffer that holds an excerpt needs 33.
constexpr size_t EXCERPT_UNITS = 32;

// The reporters below end here. Store takes over message, which must come from new[] or be null,
// and frees it once StoreMessage is done with it.
uint32_t Store(EngineContext* engine, uint32_t code, char16_t* message) {
    TVariable* error = &engine->lastError;
    // The previous error has to be released before the new message goes into the same variable.
    ReleaseVariable(engine, error, false);
    size_t units = 0;
    if (message)
        while (message[units]) ++units;
    // The length is passed in bytes: a text of 5 units gives 10, a null message 0.
    value::StoreMessage(error, message, static_cast<int64_t>(units * 2), false);
    error->inlineBuffer.integer = code;
    delete[] message;
    return code;
}

} // namespace

uint32_t ReportErrorCode(EngineContext* engine, uint32_t code, const char16_t* text1, const char16_t* text2,
                         int32_t integer1, int32_t integer2) {
    return Store(engine, code, NewScriptErrorMessage(code, text1, text2, integer1, integer2));
}

uint32_t ReportWindowsError(EngineContext* engine, uint32_t code, const char16_t* text1, const char16_t* text2,
                            int32_t integer1, int32_t integer2) {
    // What failed may have left nothing free: the reserve makes room for the text and the trace.
    if (code == NO_MEMORY) SpendMemoryReserve();
    return Store(engine, code, NewWindowsErrorMessage(code, text1, text2, integer1, integer2));
}

uint32_t NoMemory(EngineContext* engine) {
    return ReportWindowsError(engine, NO_MEMORY, nullptr, nullptr, 0, 0);
}

uint32_t ReportErrorText(EngineContext* engine, uint32_t code, const char16_t* text) {
    size_t n = 0;
    while (text && text[n]) ++n;
    // A null text leaves n at 0 and becomes an empty message.
    char16_t* copy = new (std::nothrow) char16_t[n + 1];
    // If the copy cannot be allocated, Store gets null, so the caller's code is still recorded,
    // only without its text.
    if (copy) {
        for (size_t i = 0; i < n; ++i) copy[i] = text[i];
        copy[n] = 0;
    }
    return Store(engine, code, copy);
}

namespace {

// The excerpt of the source at `position` (to the end of its line, at most EXCERPT_UNITS) and
// the 1-based line and character of the position.
struct SourcePlace {
    char16_t excerpt[EXCERPT_UNITS + 1];
    int32_t line = 0, column = 0;
    SourcePlace(const ScriptEngine* engine, const char16_t* position, const char16_t* end) {
        size_t n = 0;
        // A null position yields an empty excerpt. Otherwise copying stops at end, after 32 units,
        // at a line break or at a zero unit, whichever comes first.
        while (position && position + n < end && n < EXCERPT_UNITS && position[n] != u'\r' && position[n] != u'\n' &&
               position[n])
            excerpt[n] = position[n], ++n;
        excerpt[n] = 0;
        // Without a source start, or with a position before it, line and column both stay 0.
        if (position && engine->sourceStart && position >= engine->sourceStart)
            line = GetLineAndColumnW(engine->sourceStart, position, &column);
    }
};

void AppendNumber(std::u16string* text, int32_t number) {
    // Decimal digits and the minus sign are ASCII, so each char widens directly to one UTF-16
    // unit.
    const std::string digits = std::to_string(number);
    text->append(digits.begin(), digits.end());
}

} // namespace

uint32_t ReportAtPosition(ScriptEngine* engine, uint32_t code, const char16_t* position, const char16_t* end) {
    const SourcePlace place(engine, position, end);
    // The column goes in as integer1 and the line as integer2; swapping them would swap the
    // numbers in the message.
    return ReportErrorCode(engine, code, engine->sourceName, place.excerpt, place.column, place.line);
}

uint32_t ReportTooDeep(ScriptEngine* engine, const char16_t* position, const char16_t* end) {
    const SourcePlace place(engine, position, end);
    // The string appends can throw bad_alloc. It is caught here, so callers see error 8 as a
    // return value instead of an exception.
    try {
        std::u16string text = u"Source nested too deeply to compile \"";
        text += place.excerpt;
        text += u"\".\r\nFound in file - ";
        text += engine->sourceName ? engine->sourceName : u"(null)";
        text += u",\r\nline = ";
        AppendNumber(&text, place.line);
        text += u", char = ";
        AppendNumber(&text, place.column);
        text += u".";
        return ReportErrorText(engine, SCRIPT_ILLEGAL_TOKEN, text.c_str());
    } catch (const std::bad_alloc&) {
        return NoMemory(engine);
    }
}

int64_t LastErrorCode(const EngineContext* engine) {
    const TVariable& error = engine->lastError;
    // The inline integer is read as a code only when the variable's kind is ERROR_MSG, because
    // other kinds may keep something else there.
    return value::KindOf(error.type) == TVariable::ERROR_MSG ? error.inlineBuffer.integer : 0;
}
