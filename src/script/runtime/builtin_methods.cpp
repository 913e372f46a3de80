// The built-in value methods: the table of names with their argument and result counts, and one
// routine per name.  Each routine reads its arguments (missing ones are null), resolves and
// clears its results in the order its row gives (before or after the work) and leaves failures
// in a.status.
#include "script/runtime/builtin_methods.h"

#include "script/compiler/source.h"
#include "script/value/csv.h"
#include "script/value/element_tree.h"
#include "script/value/html.h"
#include "script/value/json.h"
#include "script/value/notation.h"
#include "script/value/php.h"
#include "script/value/value_methods.h"
#include "script/value/value_ops.h"
#include "script/value/xml.h"
#include "platform/winapi.h"

#include <cstring>
#include <new>

using namespace value;

namespace runtime {

namespace {

constexpr uint32_t ERROR_NOT_FOUND = 1168;
constexpr uint32_t PARAMETER_TIME_FORMAT = 17, PARAMETER_DATE_FORMAT = 18, PARAMETER_TIME_ZONE = 19;

// Reader formats of SetStructure.
enum ReaderFormat : int64_t {
    FORMAT_PHP = 11,
    FORMAT_PHP_SERIALIZE = 12,
    FORMAT_XML = 13,
    FORMAT_XML_VERBATIM = 15,
    FORMAT_JSON = 16,
    FORMAT_HTML = 20,
    FORMAT_CSV = 21,
};

// The order of these values carries no meaning, since kMethods names the value for each entry.
// M_BOOLEAN stands before M_BSTRING here, while the names are sorted the other way round there.
enum Method {
    M_ASTRING, M_BOOLEAN, M_BSTRING, M_CAST, M_COPY, M_DATE, M_DECIMAL, M_ERASE, M_FIND_INDEX, M_FIND_LABEL,
    M_FIRST_INDEX, M_FRAGMENT, M_INIT_BINARY, M_INTEGER, M_NEXT_INDEX, M_POSITION, M_SET_BINARY, M_SET_DATE,
    M_SET_LABEL, M_SET_STRUCTURE, M_SET_UTC_TIME, M_STRING_REPLACE, M_SUBSTRING, M_TO_STRING, M_UTC_TIME,
    M_WSTRING,
};

// Names in code-unit order, with the argument counts (bit n: n arguments) and result counts
// allowed in combination; the exact rows are checked by each routine's Accepts.
struct Entry {
    // An entry holds only the name and its method. The allowed counts come from RowsOf, which
    // BuiltInValueMethod consults before a routine runs.
    const char16_t* name;
    Method method;
};
// Lookup halves this table, so a name put in out of order may not be found. Capitals sort before
// small letters: "BString" precedes "Boolean" because S is 0x53 and o is 0x6F.
constexpr Entry kMethods[] = {
    {u"AString", M_ASTRING},        {u"BString", M_BSTRING},         {u"Boolean", M_BOOLEAN},
    {u"Cast", M_CAST},              {u"Copy", M_COPY},               {u"Date", M_DATE},
    {u"Decimal", M_DECIMAL},        {u"Erase", M_ERASE},             {u"FindIndex", M_FIND_INDEX},
    {u"FindLabel", M_FIND_LABEL},   {u"FirstIndex", M_FIRST_INDEX},  {u"Fragment", M_FRAGMENT},
    {u"InitBinary", M_INIT_BINARY}, {u"Integer", M_INTEGER},         {u"NextIndex", M_NEXT_INDEX},
    {u"Position", M_POSITION},      {u"SetBinary", M_SET_BINARY},    {u"SetDate", M_SET_DATE},
    {u"SetLabel", M_SET_LABEL},     {u"SetStructure", M_SET_STRUCTURE}, {u"SetUTCTime", M_SET_UTC_TIME},
    {u"StringReplace", M_STRING_REPLACE}, {u"Substring", M_SUBSTRING}, {u"ToString", M_TO_STRING},
    {u"UTCTime", M_UTC_TIME},       {u"WString", M_WSTRING},
};

// The result is the difference of the first units that differ, and case counts. A name that is the
// beginning of a longer one sorts first, because its terminating 0 is compared with a real
// character.
int Compare(const char16_t* a, const char16_t* b) {
    while (*a && *a == *b) ++a, ++b;
    return static_cast<int>(*a) - static_cast<int>(*b);
}

// Searches the half-open range from lo to hi. With 26 entries, "Copy" is compared with entry 13
// "Integer", 6 "Decimal", 3 "Cast", 5 "Date" and then found at 4. *out is written only on a match.
bool Lookup(const char16_t* name, Method* out) {
    size_t lo = 0, hi = sizeof kMethods / sizeof kMethods[0];
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        const int c = Compare(name, kMethods[mid].name);
        if (c == 0) {
            *out = kMethods[mid].method;
            return true;
        }
        if (c < 0) hi = mid;
        else lo = mid + 1;
    }
    return false;
}

// The rows of the table: argument counts (bit n = n arguments) per result count 0, 1, 2.
struct Rows {
    uint8_t withResults[3];
};
// Each number is a set of bits. Substring has 6 in the middle place, bits 1 and 2, so it takes one
// or two arguments and exactly one result. StringReplace has 4 for one and for two results: two
// arguments in both forms. A zero means that the result count is not accepted.
Rows RowsOf(Method m) {
    switch (m) {
    case M_BOOLEAN: case M_UTC_TIME: case M_FIRST_INDEX: return {{0, 1, 0}};
    case M_ASTRING: case M_WSTRING: case M_BSTRING: case M_DECIMAL: case M_INTEGER: case M_DATE:
        return {{0, 3, 0}};
    case M_CAST: return {{2, 2, 0}};
    case M_COPY: return {{14, 14, 0}};
    case M_ERASE: return {{6, 6, 0}};
    case M_FIND_INDEX: return {{0, 7, 0}};
    case M_NEXT_INDEX: return {{0, 2, 0}};
    case M_FIND_LABEL: return {{4, 7, 0}};
    case M_FRAGMENT: return {{0, 3, 0}};
    case M_POSITION: return {{0, 14, 0}};
    case M_SUBSTRING: return {{0, 6, 0}};
    case M_STRING_REPLACE: return {{0, 4, 4}};
    case M_INIT_BINARY: return {{2, 0, 0}};
    case M_SET_BINARY: return {{4, 0, 0}};
    case M_SET_DATE: return {{7, 3, 0}};
    case M_SET_UTC_TIME: return {{3, 1, 0}};
    case M_SET_LABEL: return {{12, 0, 0}};
    case M_SET_STRUCTURE: return {{14, 12, 0}};
    case M_TO_STRING: return {{0, 7, 0}};
    }
    return {{0, 0, 0}};
}

// Methods that change the target (arguments inside it are copied before they run).
bool ChangesTarget(Method m) {
    // A new method that clears or rebuilds its target must be added here. Without that, an
    // argument lying inside the target could be freed while the routine still reads it.
    switch (m) {
    case M_CAST: case M_COPY: case M_ERASE: case M_INIT_BINARY: case M_SET_BINARY: case M_SET_DATE:
    case M_SET_LABEL: case M_SET_STRUCTURE: case M_SET_UTC_TIME: return true;
    default: return false;
    }
}

// The state of one call, passed to each routine. Result operands are not listed in it: they are
// taken one after another from a.ip, so their order matters. BuiltInValueMethod creates the record
// and deletes `aside` at the end.
struct Call {
    Activation& a;
    TVariable* target;
    TVariable** args;
    uint32_t argc;
    const char16_t* name;
    // Made only when a call aliases: copies of arguments that lay inside the target, and the
    // former contents of results that held the target or an argument.
    struct Aside {
        // Indexed by argument number. Three are enough because no row of a method that changes its
        // target allows more than three arguments.
        TVariable copies[3];
        // One place for each possible result, as a call has at most two.
        TVariable held[2];
        uint32_t heldCount = 0;
    };
    Aside* aside = nullptr;

    // Allocates on first use, so that calls without aliasing pay nothing. It returns null when
    // memory runs out, and each caller has to test for that.
    Aside* Kept() {
        if (!aside) aside = new (std::nothrow) Aside;
        return aside;
    }

    // A missing argument and an argument passed as null look the same here. Where the difference
    // matters, the routines look at argc as well.
    TVariable* Arg(uint32_t i) const { return i < argc ? args[i] : nullptr; }
    int64_t Int(uint32_t i) const {
        const TVariable* v = Arg(i);
        return v ? v->Integer(0) : 0;
    }
    // The low 32 bits taken as an unsigned number, so the result is never negative: -1 becomes
    // 4294967295.
    int64_t Low32(uint32_t i) const { return static_cast<int64_t>(static_cast<uint32_t>(Int(i))); }
    bool Pointers() const { return a.engine->libraryBinding; }
};

bool IsTextKind(const TVariable* v) {
    return v && (v->type == TVariable::ASTRING || v->type == TVariable::WSTRING);
}
bool IsTextOrBytes(const TVariable* v) {
    return v && IsText(v->type);
}

// True when v lies strictly inside the structure s (an element at any depth).
bool Inside(const TVariable* s, const TVariable* v) {
    // The structure itself does not count as inside, and neither does anything when s is no
    // structure or has no index tree.
    return v && v != s && IsStructure(s) && IndexRoot(s) && ElementContains(s, v);
}

// Clears a resolved result.  A result that holds the target, an argument or `also` (a result
// still to be written) is emptied by moving its former contents aside until the call ends.
bool ClearResult(Call& c, TVariable* r, const TVariable* also = nullptr) {
    bool holds = Inside(r, c.target) || Inside(r, also);
    for (uint32_t i = 0; i < c.argc && !holds; ++i) holds = Inside(r, c.args[i]);
    Call::Aside* aside = holds ? c.Kept() : nullptr;
    if (aside && aside->heldCount < 2) {
        // Moving the contents does not free the elements, so c.target, the arguments and `also`
        // keep pointing at live variables. BuiltInValueMethod releases what is held once the
        // results are written.
        MoveVariable(c.a.engine, &aside->held[aside->heldCount++], r);
        return true;
    }
    return Release(c.a, r);
}

// The next result operand, resolved and cleared; null (status set) when it names nothing or the
// clearing failed.
TVariable* Result(Call& c, uint32_t missing = VALUE_NO_MEMORY) {
    // Write takes the next operand from a.ip, so a routine must call this once for each result, in
    // the order of the results.
    TVariable* r = Write(c.a);
    if (!r) {
        // An invalid parameter is reported as a script error; any other code goes out as a Windows
        // error.
        if (missing == SCRIPT_INVALID_PARAMETER) Fail(c.a, missing);
        else FailWindows(c.a, missing);
        return nullptr;
    }
    return ClearResult(c, r) ? r : nullptr;
}
// The next result operand, resolved only (cleared later with ClearResult).
TVariable* ResolveOnly(Call& c) {
    TVariable* r = Write(c.a);
    if (!r) FailWindows(c.a, VALUE_NO_MEMORY);
    return r;
}

// A host-regime temporary moved into a cleared result.
void Give(Call& c, TVariable* r, TVariable&& value) {
    MoveVariable(c.a.engine, r, &value);
}
void GiveCopy(Call& c, TVariable* r, const TVariable* source) {
    Copy(c.a, r, source);
}
void GiveWide(TVariable* r, const char16_t* text) {
    *r = text ? text : u"";
}
// Clears the target with destructors; false (status set) when that failed.
bool ClearTarget(Call& c) {
    return Release(c.a, c.target);
}

// ---- Conversions -------------------------------------------------------------------------

// AString or WString with a format text.  The format is copied out first: the value's own text
// cache may be the format.
void FormattedText(TVariable* r, TVariable* t, TVariable* arg, bool narrow) {
    TVariable format;
    if (narrow) {
        format = arg->AString(0u);
        const char* text = t->AString(reinterpret_cast<const unsigned char*>(TextOrEmpty(format)));
        *r = text ? text : "";
    } else {
        format = arg->WString(0u);
        GiveWide(r, t->WString(WideOrEmpty(format)));
    }
}

// The result is cleared before the conversion runs. The simple kinds finish in the switch; only
// the text and byte conversions go on below it.
void Conversion(Call& c, Method m) {
    TVariable* r = Result(c);
    if (!r) return;
    TVariable* t = c.target;
    TVariable* arg = c.Arg(0);
    switch (m) {
    case M_BOOLEAN: PutBoolean(r, t->Boolean()); return;
    case M_DECIMAL: PutDecimal(r, t->Decimal(c.argc ? static_cast<unsigned>(c.Int(0)) : 0)); return;
    case M_INTEGER: PutInteger(r, t->Integer(c.argc ? static_cast<unsigned>(c.Int(0)) : 0)); return;
    case M_DATE: r->SetDate(t->Date(c.argc && arg ? arg->Boolean() : false)); return;
    case M_UTC_TIME: *r = t->UTCTime(false); return;
    case M_BSTRING: break;
    case M_ASTRING: case M_WSTRING:
        if (t->type == TVariable::POINTER && RefusePointer(c.a, c.name)) return;
        break;
    default: return;
    }
    // A text or byte argument is a format pattern; any other argument is read as a format number.
    // BString has no pattern form, so its argument is always a number.
    if (m != M_BSTRING && c.argc && IsTextOrBytes(arg)) {
        FormattedText(r, t, arg, m == M_ASTRING);
        return;
    }
    if (m == M_ASTRING) {
        const char* text = !c.argc ? t->AString(0u) : t->AString(static_cast<unsigned>(c.Int(0)));
        *r = text ? text : "";
    } else if (m == M_WSTRING) {
        const unsigned format = c.argc ? static_cast<unsigned>(c.Int(0)) : 0;
        const char16_t* text = WStringOf(t, format, c.Pointers());
        GiveWide(r, text);
    } else if (c.argc) {
        Give(c, r, t->BString(static_cast<unsigned>(c.Int(0))));
    } else {
        const void* data = nullptr;
        int64_t n = 0;
        // Without an argument BString gives the raw bytes of the stored value: 1 for a boolean, 4
        // for a date, 8 for a number or time. For text the length already counts bytes, so the
        // UTF-16 text "ab" gives 4.
        switch (t->type) {
        // An empty value gives a binary of length zero, whereas the kinds in the default branch
        // leave the result empty.
        case TVariable::NONE: r->InitBinary(0); return;
        case TVariable::BOOLEAN: data = &t->value, n = 1; break;
        case TVariable::INTEGER: case TVariable::DECIMAL: case TVariable::UTC_TIME: data = &t->value, n = 8; break;
        case TVariable::DATE: data = &t->value, n = 4; break;
        case TVariable::ASTRING: case TVariable::WSTRING: case TVariable::BSTRING:
            data = t->value.pointer, n = t->length;
            break;
        case TVariable::ERROR_MSG:
            // An error with text gives the bytes of the text. Without text it gives the 8 bytes of
            // its code.
            if (t->value.pointer) data = t->value.pointer, n = t->length;
            else data = &t->inlineBuffer, n = 8;
            break;
        default: return; // handles, references, pointers, structures: no bytes
        }
        r->SetBinary(data, n);
    }
}

// ---- Changes of kind ---------------------------------------------------------------------

// A kind a value may take: one of the value kinds, or the type id of a class that exists.
bool IsValueKind(const ScriptRuntime* engine, int64_t n) {
    // The range is checked on the 64-bit number, before it is narrowed. Otherwise 0x100000001
    // would pass as kind 1.
    if (n < 0 || n > 0x3FFFFF) return false;
    const uint32_t kind = static_cast<uint32_t>(n);
    if (!IsUserTypeWord(kind)) return kind <= TVariable::ERROR_MSG || kind == TVariable::STRUCTURE;
    return KindOf(kind) == TVariable::STRUCTURE && FindType(engine, kind);
}

void Cast(Call& c) {
    const int64_t n = c.Int(0);
    const uint32_t kind = static_cast<uint32_t>(n);
    if (!IsValueKind(c.a.engine, n)) {
        Fail(c.a, SCRIPT_INVALID_PARAMETER, u"Cast to an unknown kind");
        return;
    }
    // Turning a value into a pointer needs library binding. A target that is already a pointer is
    // let through. The check stands before the release, so a refusal leaves the target as it was.
    if ((kind & KIND_MASK) == TVariable::POINTER && c.target->type != TVariable::POINTER &&
        RefusePointer(c.a, c.name))
        return;
    // Contents that the new kind cannot carry on, a structure or an OS handle, are released first.
    // The release's code is kept so that the cast still takes place and the code is reported at
    // the end.
    uint32_t clearing = 0;
    if ((IsStructure(c.target) && (kind & KIND_MASK) != TVariable::STRUCTURE) ||
        (c.target->type == TVariable::OS_HANDLE && kind != TVariable::OS_HANDLE))
        clearing = ReleaseVariable(c.a.engine, c.target, true);
    const bool hadInstance = c.target->instanceId != 0;
    c.target->Cast(static_cast<TVariable::VariableType>(kind));
    // A class kind needs an instance, but a target that still has an instance id keeps that one
    // and gets no second.
    if (IsUserTypeWord(kind) && !hadInstance && !MakeInstance(c.a, c.target, kind & 0x3FFFFFu)) return;
    if (clearing) c.a.status = clearing;
}

void CastWithResult(Call& c) {
    TVariable* r = Result(c);
    if (!r) return;
    Cast(c);
    // After a failed cast the result stays empty, as it was already cleared above.
    if (!c.a.status) GiveCopy(c, r, c.target);
}

// The size is the argument's low 32 bits; a negative number is no size (0), not the large
// number that its low 32 bits would make.
void InitBinary(Call& c) {
    if (!ClearTarget(c)) return;
    c.target->InitBinary(c.Int(0) < 0 ? 0 : c.Low32(0));
}

void SetBinary(Call& c) {
    TVariable* data = c.Arg(0);
    // The refusal comes before the target is cleared, so a refused call leaves the old value in
    // place.
    if (data && data->type == TVariable::POINTER && RefusePointer(c.a, c.name)) return;
    if (!ClearTarget(c)) return;
    if (!data) c.target->InitBinary(0);
    else if (data->type == TVariable::POINTER) c.target->SetBinary(data->value.pointer, c.Int(1));
}

// The SetDate forms without result: today, a text read as a date, or a day number.
void SetDateFrom(Call& c, bool missingIsToday) {
    TVariable* a0 = c.Arg(0);
    TVariable* a1 = c.argc > 1 ? c.Arg(1) : nullptr;
    TVariable* t = c.target;
    // Of two arguments a null first one means today, whatever the second is. A single null
    // argument depends on the form: today when a result is wanted, day number 0 when not. A null
    // second argument makes the call work like the form with one argument.
    if (c.argc == 0 || (c.argc == 2 && !a0)) t->SetDate();
    else if (c.argc == 2 && a1) t->SetDate(a0->WString(0u), a1->WString(0u));
    else if (!a0) missingIsToday ? t->SetDate() : t->SetDate(0u);
    else if (IsTextKind(a0)) t->SetDate(a0->WString(0u), nullptr);
    else t->SetDate(static_cast<unsigned>(a0->Integer(0)));
}

void SetDate(Call& c, uint32_t results) {
    // The target is cleared before the result operand is resolved, the reverse of SetUTCTime. Keep
    // each order, because resolving or clearing a result can touch variables that the other step
    // uses.
    if (!ClearTarget(c)) return;
    if (!results) {
        SetDateFrom(c, false);
        return;
    }
    TVariable* r = Result(c, SCRIPT_INVALID_PARAMETER);
    if (!r) return;
    SetDateFrom(c, true);
    GiveCopy(c, r, c.target);
}

// Splits the number into two halves: 0x0000000100000002 gives low 2 and high 1. The cast to
// unsigned before the shift keeps sign bits out of it.
FILETIME FileTime(int64_t n) {
    FILETIME t;
    t.dwLowDateTime = static_cast<uint32_t>(n);
    t.dwHighDateTime = static_cast<uint32_t>(static_cast<uint64_t>(n) >> 32);
    return t;
}

void SetUTCTime(Call& c, uint32_t results) {
    // The result is resolved and cleared first. If that fails, the target still has its old time.
    TVariable* r = results ? Result(c) : nullptr;
    if (results && !r) return;
    if (!ClearTarget(c)) return;
    if (c.argc) c.target->SetUTCTime(FileTime(c.Int(0)));
    else c.target->SetUTCTime();
    if (r) GiveCopy(c, r, c.target);
}

// ---- Structure operations ----------------------------------------------------------------

void CopyMethod(Call& c, uint32_t results) {
    bool present = true;
    // One null argument is enough to skip the copying. A requested result is still cleared then,
    // and stays empty.
    for (uint32_t i = 0; i < c.argc; ++i) present = present && c.args[i];
    if (present) {
        const TVariable* source = c.args[0];
        if ((source->type == TVariable::POINTER || c.target->type == TVariable::POINTER) &&
            RefusePointer(c.a, c.name))
            return;
        // Start and count are cut to signed 32 bits, so 4294967295 arrives as -1. A count left out
        // is passed as 0.
        const int64_t start = c.argc > 1 ? static_cast<int32_t>(c.Int(1)) : 0;
        const int64_t count = c.argc > 2 ? static_cast<int32_t>(c.Int(2)) : 0;
        CopyInto(c.target, *source, start, count, c.Pointers());
    }
    if (!results) return;
    TVariable* r = Result(c);
    if (r && present) GiveCopy(c, r, c.target);
}

// A null argument ends the call with nothing erased and no result resolved. The operand is still
// passed over, because BuiltInValueMethod sets a.ip itself.
void Erase(Call& c, uint32_t results) {
    for (uint32_t i = 0; i < c.argc; ++i)
        if (!c.args[i]) return;
    int64_t count = 0;
    int64_t* counter = results ? &count : nullptr;
    TVariable* a0 = c.args[0];
    uint32_t status;
    // The kind of the first argument chooses the way: text erases by label, anything else by
    // index. The bound left out is passed as null for labels and as 0 for indexes.
    if (IsTextKind(a0)) {
        const char16_t* to = c.argc > 1 ? c.args[1]->WString(0u) : nullptr;
        status = EraseElementByLabel(c.a.engine, c.target, a0->WString(0u), to, counter);
    } else {
        status = EraseElementsByIndexRange(c.a.engine, c.target, c.Low32(0), c.argc > 1 ? c.Low32(1) : 0, counter);
    }
    if (status) {
        c.a.status = status;
        return;
    }
    if (!results) return;
    if (TVariable* r = Result(c)) PutInteger(r, count);
}

void FindIndex(Call& c, Method m) {
    // Without arguments the result is cleared before the search, with arguments after it. Later
    // on, a null r means that the result has not been resolved yet.
    const bool before = c.argc == 0;
    TVariable* r = before ? Result(c) : nullptr;
    if (before && !r) return;
    int64_t found;
    // NextIndex with a null argument starts at the first index, so a loop can begin with an empty
    // variable.
    if (m == M_NEXT_INDEX) found = c.Arg(0) ? c.target->FindIndex(TVariable::NEXT, c.Low32(0))
                                            : c.target->FindIndex(TVariable::FIRST, 0);
    else if (c.argc == 0 || !c.Arg(0)) found = c.target->FindIndex(TVariable::FIRST, 0);
    else found = c.target->FindIndex(static_cast<unsigned>(c.Int(0)), c.argc > 1 ? c.Low32(1) : 0);
    if (!r && !(r = Result(c))) return;
    PutInteger(r, found);
}

void FindLabel(Call& c, uint32_t results) {
    // The row allows a call without a result only with two arguments, so one result can be relied
    // on in this branch.
    if (c.argc < 2) {
        TVariable* r = Result(c);
        if (!r) return;
        const unsigned mode = c.argc && c.Arg(0) ? static_cast<unsigned>(c.Int(0)) : 0u;
        if (const char16_t* label = c.target->FindLabel(mode, nullptr)) *r = label;
        return;
    }
    const char16_t* label = nullptr;
    // A null first argument means that no search is made, and the call goes on as if no label had
    // been found.
    if (c.Arg(0)) {
        TVariable* a1 = c.Arg(1);
        label = c.target->FindLabel(static_cast<unsigned>(c.Int(0)), a1 ? a1->WString(0u) : nullptr);
    }
    if (!results) {
        // Without a result the call is a test, and a missing label becomes an error. With a
        // result, a missing label just leaves the result empty.
        if (!label) c.a.status = ReportWindowsError(c.a.engine, ERROR_NOT_FOUND, nullptr, nullptr, 0, 0);
        return;
    }
    // The label text belongs to an element of the target, which clearing the result may free.
    TVariable found;
    if (label) found = label;
    TVariable* r = Result(c);
    if (r && label) MoveVariable(c.a.engine, r, &found);
}

// Unlinks an element's label from the structure's label tree and gives the text back.
void DropLabel(Activation& a, TVariable* structure, TVariable* element) {
    if (!element->label) return;
    // A hidden label sits on its element without being in the tree, hence the test. The unlinking
    // has to come before the text is freed, since the removal looks the element up by that text.
    if (IsLabelEntered(structure, element)) RemoveElementByLabel(&LabelRoot(structure), element->label);
    // An owned label is an array belonging to this element. Other labels are interned, so they are
    // handed back and not deleted.
    if (element->flags & OWNED_LABEL) delete[] element->label;
    else ReleaseInternedText(element->label);
    element->label = nullptr;
    (void)a;
}

void SetLabel(Call& c) {
    for (uint32_t i = 0; i < c.argc; ++i)
        if (!c.args[i]) {
            Fail(c.a, SCRIPT_INVALID_PARAMETER);
            return;
        }
    const bool hidden = c.argc > 2 && c.args[2]->Boolean();
    const int64_t index = c.Int(0);
    // The label text is kept aside: the argument may be the very element relabelled.
    TVariable text;
    text = c.args[1]->WString(0u);
    const char16_t* label = WideOrEmpty(text);
    TVariable* t = c.target;
    // Only labels that enter the tree must be unique; a hidden one may repeat another. The element
    // found is not compared with the index, so setting the same label on the same element again is
    // refused too.
    if (!hidden && IsStructure(t) && FindElementByLabel(LabelRoot(t), label)) {
        c.a.status = ReportWindowsError(c.a.engine, VALUE_ALREADY_ASSIGNED, label, nullptr,
                                        static_cast<int32_t>(index), 0);
        return;
    }
    EnsureStructure(c.a, t);
    TVariable* e = ElementByIndex(t, index);
    if (!e) {
        FailWindows(c.a, VALUE_NO_MEMORY);
        return;
    }
    // The old label goes before the new one is attached. If memory then runs out, the element is
    // left without a label.
    DropLabel(c.a, t, e);
    // The label is interned only if neither the structure nor the element is marked OWNED_LABEL.
    // Otherwise the element gets a copy of its own, to match the way DropLabel frees it.
    if (!((t->flags | e->flags) & OWNED_LABEL)) {
        const char16_t* interned = InternLabel(&c.a.engine->labels, label);
        if (!interned) {
            FailWindows(c.a, VALUE_NO_MEMORY);
            return;
        }
        e->label = const_cast<char16_t*>(interned);
    } else if (e->SetOwnedLabel(label)) {
        FailWindows(c.a, VALUE_NO_MEMORY);
        return;
    }
    // The element is entered last, because the tree is searched by label and the text must be in
    // place.
    if (!hidden) InsertElementByLabel(&LabelRoot(t), e);
}

void Fragment(Call& c) {
    TVariable* r = nullptr;
    // Without an argument the result is cleared before the work, otherwise after it, the same rule
    // as in FindIndex.
    if (c.argc == 0 && !(r = Result(c))) return;
    TVariable parts = c.argc && c.Arg(0) ? c.target->Fragment(*c.Arg(0), nullptr) : c.target->Fragment(0u, nullptr);
    if (!r && !(r = Result(c))) return;
    Give(c, r, static_cast<TVariable&&>(parts));
}

// ---- Text operations ---------------------------------------------------------------------

void Position(Call& c) {
    TVariable* pattern = c.Arg(0);
    if ((c.target->type == TVariable::POINTER || (pattern && pattern->type == TVariable::POINTER)) &&
        RefusePointer(c.a, c.name))
        return;
    // This value stands when the pattern is null, so such a call reports -1.
    int64_t found = -1;
    if (pattern)
        found = c.target->Position(*pattern, c.argc > 1 ? c.Int(1) : 0, c.argc > 2 ? static_cast<int32_t>(c.Int(2)) : 0);
    if (TVariable* r = Result(c)) PutInteger(r, found);
}

void Substring(Call& c) {
    if (c.target->type == TVariable::POINTER && RefusePointer(c.a, c.name)) return;
    TVariable* r = Result(c);
    if (!r) return;
    Give(c, r, SubstringOf(*c.target, c.Int(0), c.argc > 1 ? c.Int(1) : 0, c.Pointers()));
}

void StringReplace(Call& c, uint32_t results) {
    TVariable* find = c.Arg(0);
    TVariable* replacement = c.Arg(1);
    TVariable* r = nullptr;
    TVariable* second = nullptr;
    // With two results both operands are resolved before the work, and cleared only once the new
    // text exists in `out`. Clearing earlier could destroy the target or the texts being read.
    if (results == 2 && (!(r = ResolveOnly(c)) || !(second = ResolveOnly(c)))) return;
    long long count = 0;
    TVariable out;
    // The count is asked for only when there is a second result to take it. If either text is
    // null, the result is an unchanged copy of the target and the count stays 0.
    if (find && replacement) out = c.target->StringReplace(*find, *replacement, results == 2 ? &count : nullptr);
    else if (!Copy(c.a, &out, c.target)) return;
    if (results == 2) {
        // `second` is passed along because it may be an element inside r. The contents of r are
        // then set aside and not freed, so that `second` can still be written.
        if (!ClearResult(c, r, second)) return;
        Give(c, r, static_cast<TVariable&&>(out));
        if (ClearResult(c, second)) PutInteger(second, count);
        return;
    }
    if (TVariable* single = Result(c)) MoveVariable(c.a.engine, single, &out);
    // If the single result could not be resolved, `out` still holds the text and is released here.
    ReleaseVariable(c.a.engine, &out, false);
}

// ---- Structured text ---------------------------------------------------------------------

struct ReaderText {
    // Only one pair is filled, the byte pair or the UTF-16 pair. Both ends point just past the
    // last character.
    const unsigned char* start = nullptr;
    const unsigned char* end = nullptr;
    const char16_t* wideStart = nullptr;
    const char16_t* wideEnd = nullptr;
};

// Runs the reader of `format` on the text into the target; 0 or the reader's code.
uint32_t Read(Call& c, const TVariable* text, int64_t format, bool notationOnly, TVariable* options,
              char16_t** message) {
    // Without an engine the reader has no label table to intern into. SetLabel likewise avoids
    // that table when the structure is marked OWNED_LABEL.
    EngineContext* engine = c.target->flags & OWNED_LABEL ? nullptr : c.a.engine;
    // A call with the text alone is notation, and so is any format number that is not in the list,
    // such as 0.
    const bool notation = notationOnly || !(format == FORMAT_PHP || format == FORMAT_PHP_SERIALIZE ||
                                            format == FORMAT_XML || format == FORMAT_XML_VERBATIM ||
                                            format == FORMAT_JSON || format == FORMAT_HTML || format == FORMAT_CSV);
    ReaderText in;
    TVariable narrow; // an 8-bit copy of a UTF-16 text for the readers of other formats
    if (text->type == TVariable::WSTRING && notation) {
        // Notation can be read from UTF-16 directly, without conversion. The length counts bytes,
        // so 8 bytes are 4 units.
        in.wideStart = text->value.wideText;
        in.wideEnd = in.wideStart + text->length / 2;
    } else if (text->type == TVariable::WSTRING) {
        narrow = *text;
        // The text belongs to `narrow`, which therefore has to live until the reader has returned.
        // The end is found with strlen, so the text stops at the first zero byte.
        const char* s = narrow.AString(0u);
        in.start = reinterpret_cast<const unsigned char*>(s ? s : "");
        in.end = in.start + std::strlen(reinterpret_cast<const char*>(in.start));
    } else {
        in.start = static_cast<const unsigned char*>(text->value.pointer);
        in.end = in.start + text->length;
    }
    TVariable* t = c.target;
    // Text read at run time gets no slot values: "@n" in it must never reach the caller's frame
    // (only the compiler's structure literals are read with them).
    if (notation && in.wideStart)
        return ParseNotationW(engine, nullptr, nullptr, 0, in.wideStart, in.wideEnd, nullptr, t, message);
    if (notation) return ParseNotation(engine, nullptr, nullptr, 0, in.start, in.end, nullptr, t, message);
    switch (format) {
    case FORMAT_PHP: return ParsePHPArray(engine, in.start, in.end, nullptr, t, message);
    case FORMAT_PHP_SERIALIZE: return ParsePHPSerialize(engine, in.start, in.end, nullptr, t, message, in.start);
    case FORMAT_XML: case FORMAT_XML_VERBATIM:
        return ParseXML(engine, format == FORMAT_XML ? 1 : 0, in.start, in.end, options, nullptr, t, message);
    case FORMAT_JSON: return ParseJSON(engine, in.start, in.end, nullptr, t, message, in.start);
    case FORMAT_HTML: return ParseHTML(engine, in.start, in.end, nullptr, t, message);
    // Only FORMAT_CSV gets here, since unknown numbers were already taken as notation above.
    default: return ParseCSV(engine, in.start, in.end, options, nullptr, t, message);
    }
}

void SetStructure(Call& c, uint32_t results) {
    // The target is emptied before the text is checked, so a call with an unsuitable text also
    // loses the old contents.
    if (!ClearTarget(c)) return;
    TVariable* r = results ? ResolveOnly(c) : nullptr;
    if (results && !r) return;
    TVariable* text = c.Arg(0);
    if (!text || !IsText(text->type)) {
        Fail(c.a, SCRIPT_INVALID_PARAMETER);
        return;
    }
    TVariable scratch;
    // The reader works on the caller's third argument, or on scratch when that is missing or null.
    // It is scratch that later moves into the result.
    TVariable* options = c.argc == 3 && c.Arg(2) ? c.Arg(2) : &scratch;
    char16_t* message = nullptr;
    const uint32_t code = Read(c, text, c.argc > 1 ? c.Int(1) : 0, c.argc == 1, options, &message);
    if (code) {
        TVariable* error = &c.a.engine->lastError;
        // The former error is released before the variable is made an error again, so no old text
        // remains when the reader gives no message. The code is set last and also becomes the
        // status of the call.
        ReleaseVariable(c.a.engine, error, false);
        error->Cast(TVariable::ERROR_MSG);
        if (message) StoreMessage(error, message, static_cast<int64_t>(LabelUnits(message)) * 2, false);
        error->inlineBuffer.integer = code;
        c.a.status = code;
        ReleaseVariable(c.a.engine, &scratch, false);
    } else if (!r) {
        // With no result to take it, scratch is released here, and an error from that release
        // becomes the status of the call.
        if (uint32_t status = ReleaseVariable(c.a.engine, &scratch, true)) c.a.status = status;
    } else if (ClearResult(c, r)) {
        MoveVariable(c.a.engine, r, &scratch);
    }
    delete[] message;
}

// The result is resolved after the options are filled: filling releases options elements, which
// may hold the result operand's value.
void ToString(Call& c) {
    TVariable own;
    TVariable* options = &own;
    TVariable* given = c.argc == 2 ? c.Arg(1) : nullptr;
    if (given && IsStructure(given)) {
        // A structure given by the caller is used as it is, not copied, so the entries set below
        // remain in it after the call.
        options = given;
    } else {
        MakeStructure(&own, false);
        if (given) {
            // A single option that is no structure becomes element 0 of a new one. It is moved
            // there, so the argument gives up its contents.
            TVariable* first = ElementByIndex(&own, 0);
            if (first) MoveVariable(c.a.engine, first, given);
        }
    }
    // Time zone, time format and date format set on the engine are written over options with the
    // same label, so they win over what the caller passed. Other parameters are passed over.
    for (const EngineParameter* p = c.a.engine->parameters; p; p = p->next) {
        const char16_t* label = p->id == PARAMETER_TIME_ZONE     ? u"Timezone"
                                : p->id == PARAMETER_TIME_FORMAT ? u"TimeFormat"
                                : p->id == PARAMETER_DATE_FORMAT ? u"DateFormat"
                                                                 : nullptr;
        if (!label) continue;
        TVariable* e = ElementByLabel(c.a, options, label, true);
        if (!e) continue;
        // A failed release stops the filling. The status it sets then keeps the text from being
        // produced, while `own` is still released below.
        if (!Release(c.a, e)) break;
        *e = p->text ? p->text : u"";
    }
    TVariable* r = c.a.status ? nullptr : ResolveOnly(c);
    if (r && ClearResult(c, r)) {
        const unsigned format = c.argc ? static_cast<unsigned>(c.Int(0)) : 0;
        Give(c, r, c.target->ToString(format, *options));
    }
    if (options == &own) {
        const uint32_t status = ReleaseVariable(c.a.engine, &own, true);
        // The first error is kept; one from releasing the options counts only if nothing failed
        // before.
        if (!c.a.status) c.a.status = status;
    }
}

// ---- Dispatch ----------------------------------------------------------------------------

void Run(Call& c, Method m, uint32_t results) {
    // The counts were checked against RowsOf before this point, so a routine may use the arguments
    // that its row guarantees, as Erase does with c.args[0]. Their values can still be null.
    switch (m) {
    case M_BOOLEAN: case M_ASTRING: case M_WSTRING: case M_BSTRING: case M_DECIMAL: case M_INTEGER: case M_DATE:
    case M_UTC_TIME: Conversion(c, m); return;
    case M_CAST: results ? CastWithResult(c) : Cast(c); return;
    case M_COPY: CopyMethod(c, results); return;
    case M_ERASE: Erase(c, results); return;
    case M_FIRST_INDEX: case M_FIND_INDEX: case M_NEXT_INDEX: FindIndex(c, m); return;
    case M_FIND_LABEL: FindLabel(c, results); return;
    case M_SET_LABEL: SetLabel(c); return;
    case M_FRAGMENT: Fragment(c); return;
    case M_POSITION: Position(c); return;
    case M_SUBSTRING: Substring(c); return;
    case M_STRING_REPLACE: StringReplace(c, results); return;
    case M_INIT_BINARY: InitBinary(c); return;
    case M_SET_BINARY: SetBinary(c); return;
    case M_SET_DATE: SetDate(c, results); return;
    case M_SET_UTC_TIME: SetUTCTime(c, results); return;
    case M_SET_STRUCTURE: SetStructure(c, results); return;
    case M_TO_STRING: ToString(c); return;
    }
}

} // namespace

// True means refused, with the failure already set, so callers return at once. Tests joined with
// && should put this call last, because it reports as soon as it runs.
bool RefusePointer(Activation& a, const char16_t* what) {
    if (a.engine->libraryBinding) return false;
    Fail(a, SCRIPT_PERMISSION_REFUSED, what);
    return true;
}

// False means that the name or the counts do not fit, and nothing has been changed. True means
// that the method was recognised; whether it worked is in a.status.
bool BuiltInValueMethod(Activation& a, TVariable* target, const char16_t* name, TVariable** arguments,
                        uint32_t argumentCount, uint32_t resultCount) {
    Method m;
    // The two limits protect the next test: the row has three places, for 0 to 2 results, and
    // eight bits, for 0 to 7 arguments.
    if (!name || !Lookup(name, &m) || resultCount > 2 || argumentCount > 7) return false;
    if (!(RowsOf(m).withResults[resultCount] & (1u << argumentCount))) return false;
    Call c{a, target, arguments, argumentCount, name, nullptr};
    const uint32_t* results = a.ip;
    TVariable* copied[3] = {};
    if (ChangesTarget(m)) {
        for (uint32_t i = 0; i < argumentCount && i < 3; ++i) {
            TVariable* v = arguments[i];
            // The target passed as its own argument has to be copied too, and Inside does not
            // report that case.
            if (!v || (v != target && !Inside(target, v))) continue;
            Call::Aside* aside = c.Kept();
            if (!aside) {
                FailWindows(a, VALUE_NO_MEMORY);
                break;
            }
            if (!Copy(a, &aside->copies[i], v)) break;
            // The caller's array is changed only while the method runs. The original pointers are
            // put back below, before the copies they were replaced with are released.
            copied[i] = arguments[i];
            arguments[i] = &aside->copies[i];
        }
    }
    if (!a.status) Run(c, m, resultCount);
    for (uint32_t i = 0; i < 3; ++i)
        if (copied[i]) arguments[i] = copied[i];
    if (c.aside) {
        for (TVariable& v : c.aside->copies) ReleaseVariable(a.engine, &v, false);
        for (uint32_t i = 0; i < c.aside->heldCount; ++i) {
            // What results held before is released only now, after they were written, because it
            // may contain the target or an argument. An error here does not replace an earlier
            // one.
            const uint32_t status = ReleaseVariable(a.engine, &c.aside->held[i], true);
            if (!a.status) a.status = status;
        }
        delete c.aside;
    }
    // Routines can return early or fail before resolving all results. Going back to the first
    // operand and skipping each one leaves a.ip at the same place in every case.
    a.ip = results;
    for (uint32_t j = 0; j < resultCount; ++j) SkipOver(a);
    return true;
}

} // namespace runtime
