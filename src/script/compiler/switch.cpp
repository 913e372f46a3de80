// Switch statements and their case labels.
//
// Layout of a switch: J1 (a jump over the bodies), the bodies with their labels, J2 (a jump
// past the dispatch, where the last body falls through), the value's code, and the dispatch
//   30, entry count, temporary slot, value operand words, entries
// whose entries (kind, displacement from the entry's own first word to the label, value words)
// follow the labels in source order.  The value is compiled after the bodies because the
// labels are known only then; J1 therefore lands on the value's code.
#include "script/compiler/expression.h"
#include "script/compiler/literals.h"
#include "script/compiler/opcodes.h"
#include "script/compiler/statement_support.h"
#include "script/compiler/statements.h"
#include "script/compiler/type_names.h"
#include "script/value/diagnostics.h"

#include <new>

namespace {

using namespace statement;

// The dispatch words of one entry.
void AppendEntry(OperandWords* w, const CaseEntry* e, uint32_t entryPosition) {
    w->push_back(e->kind);
    w->push_back(e->position - entryPosition);
    const uint32_t words = CaseEntryWords(e->kind);
    if (words >= 3) w->push_back(static_cast<uint32_t>(e->value));
    if (words == 4) w->push_back(static_cast<uint32_t>(e->value >> 32));
}

// A literal label read by the scanner's number readers: true when one stood at p.
bool ReadNumberLabel(const char16_t* p, const char16_t* end, CaseEntry* e, const char16_t** q, uint32_t* status) {
    *status = 0;
    if (IsBooleanAheadW(p, end)) {
        bool b = false;
        *status = ReadBooleanW(p, end, q, &b);
        e->kind = OP_SET_BOOLEAN;
        e->value = b ? 1 : 0;
    } else if (IsDecimalAheadW(p, end)) {
        double d = 0;
        *status = ReadDecimalW(p, end, q, &d);
        e->kind = OP_SET_DOUBLE;
        std::memcpy(&e->value, &d, 8);
    } else if (IsIntegerAheadW(p, end, nullptr, true)) {
        int64_t v = 0;
        *status = ReadInt64W(p, end, q, &v);
        const bool small = v >= INT32_MIN && v <= INT32_MAX;
        e->kind = small ? OP_SET_INT32 : OP_SET_INT64;
        e->value = small ? static_cast<uint32_t>(static_cast<int32_t>(v)) : static_cast<uint64_t>(v);
    } else {
        return false;
    }
    return true;
}

// A string, byte string or structure literal at s; its pooled address in e->value.
uint32_t ReadPooledLabel(ScriptEngine* engine, const char16_t* s, const char16_t* end, CaseEntry* e,
                         const char16_t** q) {
    const void* pooled = nullptr;
    if (*s == u'{') {
        char16_t* text = nullptr;
        const char16_t* start = s;
        if (uint32_t status = TranslateStructureLiteral(engine, nullptr, nullptr, &start, end, q, &text)) return status;
        pooled = PoolWStringLiteral(engine, text);
        delete[] text;
        e->kind = OP_SET_STRUCTURE;
    } else if (*s == u'B') {
        if (uint32_t status = ParseBStringLiteral(engine, s, end, q)) return status;
        pooled = PoolBStringLiteral(engine, reinterpret_cast<const uint8_t*>(engine->scratchText));
        e->kind = OP_SET_BSTRING;
    } else if (*s == u'L') {
        if (uint32_t status = ParseWStringLiteral(engine, s, end, q)) return status;
        pooled = PoolWStringLiteral(engine, engine->scratchText);
        e->kind = OP_SET_WSTRING;
    } else {
        if (uint32_t status = ParseAStringLiteral(engine, s, end, q)) return status;
        pooled = PoolAStringLiteral(engine, reinterpret_cast<const char*>(engine->scratchText));
        e->kind = OP_SET_ASTRING;
    }
    if (!pooled) return NoMemory(engine);
    e->value = reinterpret_cast<uintptr_t>(pooled);
    return 0;
}

// A named constant label at [s, a).
uint32_t ReadConstantLabel(ScriptEngine* engine, CodeBlock* outer, CodeBlock* block, const char16_t* s,
                           const char16_t* a, const char16_t* end, CaseEntry* e, const char16_t** q) {
    if (!IsNameStart(*s) || Is(s, a, "error") || (!block->noThis && Is(s, a, "this")) || FindVariableSlot(block, s, static_cast<size_t>(a - s)) >= 0)
        return ReportAtPosition(engine, SCRIPT_ILLEGAL_TOKEN, s, end); // a label must be a constant
    std::u16string name;
    size_t lastSeparator = 0;
    if (uint32_t status = ReadQualifiedName(engine, s, a, end, &name, &lastSeparator, q)) return status;
    ScriptResource* constant = nullptr;
    if (uint32_t status = ResolveConstantName(engine, block, name, lastSeparator, false, s, end, &constant))
        return status;
    if (!IsConstantKind(constant->kind & 0xFFFFFF)) return ReportAtPosition(engine, SCRIPT_GENERIC_FAULT, s, end);
    e->kind = OP_SET_CONSTANT;
    e->value = constant->Id();
    // The dispatch may read a constant through a temporary: the frame covers the first free one.
    if (AllocateTemporary(block, outer, false) == TEMPORARY_FAILED) return NoMemory(engine);
    return 0;
}

} // namespace

uint32_t ParseCaseValue(ScriptEngine* engine, CodeBlock* outermost, CodeBlock* block, const char16_t* position,
                        const char16_t* end, const char16_t** outEnd, CaseEntry** caseSlot) {
    CaseEntry* e = new (std::nothrow) CaseEntry{};
    if (!e) return NoMemory(engine);
    *caseSlot = e;
    const char16_t* p = position;
    while (p < end && scan::IsWhiteSpace(p, end)) ++p;
    const char16_t* q = p;
    uint32_t status = 0;
    if (ReadNumberLabel(p, end, e, &q, &status)) {
        if (status) return ReportAtPosition(engine, status, p, end);
    } else {
        const char16_t *s, *a;
        if ((status = Next(engine, position, end, &s, &a))) return status;
        if (Is(s, a, "null")) {
            e->kind = OP_SET_NULL;
            q = a;
        } else if ((*s == u'B' && a > s + 1 && (s[1] == u'X' || s[1] == u'x')) || (Is(s, a, "L") && *a == u'"') ||
                   *s == u'"' || *s == u'{') {
            if ((status = ReadPooledLabel(engine, s, end, e, &q))) return status;
        } else if ((status = ReadConstantLabel(engine, outermost, block, s, a, end, e, &q))) {
            return status;
        }
    }
    return Expect(engine, q, end, u':', outEnd);
}

uint32_t CompileSwitchStatement(ScriptEngine* engine, CodeBlock* block, const char16_t* position,
                                const char16_t* end, const char16_t** outEnd) {
    CodeBlock* outer = Outermost(block);
    NestedBlock body(block);
    body.block.breakList = &body.block.breakHead;
    body.block.caseTail = &body.block.caseHead;
    const char16_t *open, *q;
    if (uint32_t status = Expect(engine, position, end, u'(', &q)) return status;
    open = q - 1;
    const char16_t* afterHeader = nullptr;
    if (uint32_t status = SkipBracketedW(q, end, u'(', u')', &afterHeader, false))
        return ReportAtPosition(engine, status, open, end);
    if (uint32_t status = Expect(engine, afterHeader, end, u'{', &q)) return status;
    // J1, the bodies, J2.
    if (uint32_t status = Emit(engine, outer, {OP_JUMP, 0})) return status;
    uint32_t* j1 = outer->lastEmitted + 1;
    const uint32_t b = outer->wordCount;
    if (uint32_t status = CompileStatements(engine, &body.block, false, q, end, outEnd)) return status;
    if (uint32_t status = Emit(engine, outer, {OP_JUMP, 0})) return status;
    uint32_t* j2 = outer->lastEmitted + 1;
    const uint32_t d = outer->wordCount;
    *j1 = d - b;
    // The value, which must end at the header's ")".
    OperandWords value;
    const char16_t* valueEnd = nullptr;
    if (uint32_t status = CompileExpression(engine, outer, block, &value, false, open + 1, end, &valueEnd, nullptr))
        return status;
    if (valueEnd > afterHeader - 1) return ReportAtPosition(engine, SCRIPT_UNMATCHED_BRACE, valueEnd, end);
    if (valueEnd < afterHeader - 1) { // more than one expression between the brackets
        const char16_t *s, *a;
        if (ScanTokenW(valueEnd, end, &a, &s, nullptr) == 0 && s < afterHeader - 1)
            return ReportAtPosition(engine, SCRIPT_ILLEGAL_TOKEN, s, end);
    }
    if (value.empty()) return ReportAtPosition(engine, SCRIPT_MISSING_PARAMETER, open, end);
    uint32_t count = 0, size = 3 + static_cast<uint32_t>(value.size());
    for (const CaseEntry* e = body.block.caseHead; e; e = e->next, ++count) size += CaseEntryWords(e->kind);
    *j2 = (outer->wordCount - d) + size;
    // The dispatch.
    const uint32_t temporary = AllocateTemporary(block, outer, true);
    if (temporary == TEMPORARY_FAILED) return NoMemory(engine);
    OperandWords dispatch{OP_SWITCH, count, temporary};
    dispatch += value;
    const uint32_t start = outer->wordCount;
    for (const CaseEntry* e = body.block.caseHead; e; e = e->next)
        AppendEntry(&dispatch, e, start + static_cast<uint32_t>(dispatch.size()));
    if (uint32_t status = Emit(engine, outer, dispatch)) return status;
    ResolveJumpList(body.block.breakHead, outer->wordCount);
    ReleaseOperandTemporaries(block, outer, &temporary);
    ReleaseOperandTemporaries(block, outer, value.data());
    return 0;
}
