// Error reporting of the compiler.
#include "script/compiler/report.h"

#include "script/value/diagnostics.h"
#include "script/value/scanner.h"
#include "script/value/value.h"

#include <new>

namespace {

constexpr size_t EXCERPT_UNITS = 32;

uint32_t Store(EngineContext* engine, uint32_t code, char16_t* message) {
    TVariable* error = &engine->lastError;
    ReleaseVariable(engine, error, false);
    size_t units = 0;
    if (message)
        while (message[units]) ++units;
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
    return Store(engine, code, NewWindowsErrorMessage(code, text1, text2, integer1, integer2));
}

uint32_t ReportErrorText(EngineContext* engine, uint32_t code, const char16_t* text) {
    size_t n = 0;
    while (text && text[n]) ++n;
    char16_t* copy = new (std::nothrow) char16_t[n + 1];
    if (copy) {
        for (size_t i = 0; i < n; ++i) copy[i] = text[i];
        copy[n] = 0;
    }
    return Store(engine, code, copy);
}

uint32_t ReportAtPosition(ScriptEngine* engine, uint32_t code, const char16_t* position, const char16_t* end) {
    char16_t excerpt[EXCERPT_UNITS + 1];
    size_t n = 0;
    while (position + n < end && n < EXCERPT_UNITS && position[n] != u'\r' && position[n] != u'\n' && position[n])
        excerpt[n] = position[n], ++n;
    excerpt[n] = 0;
    int32_t line = 0, column = 0;
    if (engine->sourceStart && position >= engine->sourceStart)
        line = GetLineAndColumnW(engine->sourceStart, position, &column);
    return ReportErrorCode(engine, code, engine->sourceName, excerpt, column, line);
}

int64_t LastErrorCode(const EngineContext* engine) {
    const TVariable& error = engine->lastError;
    return value::KindOf(error.type) == TVariable::ERROR_MSG ? error.inlineBuffer.integer : 0;
}
