// The Wendal natives: a running script declares variable types and compiles methods from text,
// and asks whether a method, type or constant of a name exists.
//
// The texts are compiled as the source "Dynamic Source String"; positions in messages count
// from the start of the text (of the assembled name for IsDefined).  Tokens come from the
// compiler's scanner: "::" is two ':' tokens in a row.
//
// Methods added while a run is active may replace the running method's own overload: the old
// overload is retired whole by the method compiler, so the frame that runs it goes on safely.
#include "script/host/host_engine.h"

#include "script/compiler/methods.h"
#include "script/compiler/report.h"
#include "script/compiler/type_names.h"
#include "script/value/scanner.h"
#include "script/value/value.h"

#include <string>
#include <vector>

namespace {

// Selects the bits of a value's type word that FindType takes as the type's id; the bits above
// them must be cleared before the lookup.
constexpr uint32_t TYPE_ID_MASK = 0x3FFFFFu;
// The top four bits of a type code in a stored signature. SignatureMatches clears them before
// comparing, because the codes it compares with come straight from ResolveTypeName.
constexpr uint32_t TYPE_FLAG_BITS = 0xF0000000u;
constexpr const char16_t* kSourceName = u"Dynamic Source String";

// True when the token [s, a) is exactly `word`: the lengths must agree too, so a longer name that
// merely begins with a keyword does not match. The empty token at the end of the text matches no
// keyword.
bool Is(const char16_t* s, const char16_t* a, const char16_t* word) {
    return std::u16string_view(s, static_cast<size_t>(a - s)) == word;
}

bool IsColon(const char16_t* s, const char16_t* a) {
    return a - s == 1 && *s == u':';
}

// A token cursor over one text.
struct Tokens {
    // The cursor holds bare pointers into the caller's string, so that string must stay alive and
    // unmodified for as long as the cursor is used.
    ScriptEngine* engine;
    const char16_t* end;
    const char16_t* s = nullptr; // current token [s, a)
    const char16_t* a = nullptr;
    bool atEnd = false;

    // The token after `from`: 0 (atEnd at the end of the text) or a reported scanner code.
    uint32_t Next(const char16_t* from) {
        // The scanner writes to locals, so a scanner error leaves the current token as it was.
        const char16_t *na = nullptr, *ns = nullptr;
        const uint32_t status = ScanTokenW(from, end, &na, &ns, nullptr);
        if (status == SCAN_END_OF_TEXT) {
            // The end of the text is not an error here; it becomes an empty token at `end`. Each
            // caller decides through atEnd whether the text was allowed to stop at this point.
            atEnd = true;
            s = a = end;
            return 0;
        }
        if (status) return ReportAtPosition(engine, status, from, end);
        s = ns, a = na;
        return 0;
    }
    // Reads a qualified name from the current token; afterwards the current token is the one
    // that ended it (atEnd when the text ended).
    uint32_t Name(std::u16string* name) {
        // The current token is taken as the first part without a check of its kind. For "A::B
        // extends C" the loop reads ':' ':' 'B', appends "::B", then stops with "extends" as the
        // current token.
        name->assign(s, a);
        for (;;) {
            if (uint32_t status = Next(a)) return status;
            if (atEnd || !IsColon(s, a)) return 0;
            // Remembers the first ':' because telling "::" from a single ':' takes one more token
            // of lookahead.
            const char16_t* first = s;
            if (uint32_t status = Next(a)) return status;
            if (atEnd) return ReportAtPosition(engine, SCAN_END_OF_TEXT, end, end);
            if (!IsColon(s, a)) { // a single ':' ends the name
                // Steps back to the single ':' so that the caller sees it. ReadTypeList relies on
                // this: in "(integer : boolean)" the ':' after "integer" is what switches it to
                // the outputs.
                s = first, a = first + 1;
                return 0;
            }
            if (uint32_t status = Next(a)) return status;
            if (atEnd) return ReportAtPosition(engine, SCAN_END_OF_TEXT, end, end);
            name->append(u"::").append(s, a);
        }
    }
};

// Returns a copy of the slot's text, so the cursor and the engine point into a string the native
// owns and not into the slot. An unset slot, or one that yields no text, gives an empty string.
std::u16string SlotText(TVariable* slot) {
    const char16_t* text = slot->type == TVariable::NONE ? nullptr : slot->WString(0u);
    return text ? std::u16string(text) : std::u16string();
}

// Starts compiling a dynamic text: the source name and the origin of positions.
void BeginSource(ScriptEngine* engine, const std::u16string& text) {
    // The engine receives pointers into `text`, not a copy. Callers therefore finish building the
    // string first and keep it unchanged while they scan and compile.
    engine->sourceName = kSourceName;
    engine->sourceStart = text.c_str();
    engine->lineCountPosition = text.c_str();
    engine->lineCounter = 0;
}

// A new variable type under `name` with its constructor and initialiser.
uint32_t CreateType(ScriptEngine* engine, const std::u16string& name, uint32_t state, DefinedVariableResource** out) {
    // On failure the status is passed on at once and `*out` is not touched here; the access state
    // is written only to a type that was really made.
    if (uint32_t status = NewVariableType(engine, name.c_str(), out)) return status;
    (*out)->state = state;
    return 0;
}

// Takes a negative answer from ResolveTypeName as lack of memory, whatever its value. The caller
// runs this only after the name table's entry holds the new type.
uint32_t GiveTypeMethods(ScriptEngine* engine, const std::u16string& name) {
    return ResolveTypeName(engine, name.c_str(), true) < 0 ? ReportWindowsError(engine, NO_MEMORY, nullptr, nullptr, 0, 0)
                                                           : 0;
}

} // namespace

// Reads "[public] variable Name [extends Base]" from frame[0]. The type is entered under its name
// before the extends clause is looked at, so an error in that clause is reported when the type is
// already declared.
uint32_t NativeWendalAddDefinedVariable(ScriptRuntime* engine, TVariable* frame, uint32_t frameCount) {
    if (frameCount < 1) return ReportErrorCode(engine, SCRIPT_INVALID_PARAMETER, nullptr, nullptr, 0, 0);
    const std::u16string text = SlotText(&frame[0]);
    BeginSource(engine, text);
    Tokens t{engine, text.c_str() + text.size()};
    if (uint32_t status = t.Next(text.c_str())) return status;
    bool isPublic = false;
    if (!t.atEnd && Is(t.s, t.a, u"public")) {
        isPublic = true;
        if (uint32_t status = t.Next(t.a)) return status;
    }
    if (t.atEnd) return ReportAtPosition(engine, SCAN_END_OF_TEXT, t.end, t.end);
    if (!Is(t.s, t.a, u"variable")) return ReportAtPosition(engine, SCRIPT_ILLEGAL_TOKEN, t.s, t.end);
    if (uint32_t status = t.Next(t.a)) return status;
    if (t.atEnd) return ReportAtPosition(engine, SCAN_END_OF_TEXT, t.end, t.end);
    std::u16string name;
    if (uint32_t status = t.Name(&name)) return status;
    const uint32_t state = isPublic ? STATE_PUBLIC : STATE_NOT_PUBLIC;
    // Fetches the tree entry and not just its resource, because a name held by a CONSTANT_BY_USE
    // is taken over below by replacing the resource inside the same entry.
    NamedResource* entry = static_cast<NamedResource*>(WStrAVLTree::Find(engine->names, name.c_str()));
    DefinedVariableResource* type = nullptr;
    if (!entry) {
        if (uint32_t status = CreateType(engine, name, state, &type)) return status;
        // The key passed is the type's own name, not the local string, which ends with this call.
        if (AddName(&engine->names, type->name, type)) return ReportWindowsError(engine, NO_MEMORY, nullptr, nullptr, 0, 0);
    } else if (entry->resource->kind == CONSTANT_BY_USE) {
        if (uint32_t status = CreateType(engine, name, state, &type)) return status;
        // The old constant object is kept and turned into an integer constant holding the new
        // type's id, so whatever still points at it reads that id. It must be picked up before the
        // entry is redirected to the type, since the entry is the way to it here.
        auto* constant = static_cast<ConstantResource*>(entry->resource);
        constant->kind = CONSTANT_INT32;
        // Clears the whole value first, so that nothing of an earlier value remains beside the 32
        // bits written next.
        constant->value.bits = 0;
        constant->value.int32 = static_cast<int32_t>(type->Id());
        entry->resource = type;
    } else if (entry->resource->kind == RESOURCE_VARIABLE_TYPE) {
        // Only a type still in STATE_BY_NAME takes the access given by this declaration; one in
        // another state keeps its own. Either way the call ends here, without reading an extends
        // clause.
        if (entry->resource->state == STATE_BY_NAME) entry->resource->state = state;
        return 0; // declared already: nothing changes
    } else {
        // The name belongs to something that is neither a type nor a CONSTANT_BY_USE, and it is
        // left untouched.
        return ReportErrorCode(engine, SCRIPT_CONSTANT_REDEFINED, text.c_str(), kSourceName, 0, 0);
    }
    if (uint32_t status = GiveTypeMethods(engine, name)) return status;
    if (t.atEnd) return 0;
    if (!Is(t.s, t.a, u"extends")) return ReportAtPosition(engine, SCRIPT_ILLEGAL_TOKEN, t.s, t.end);
    if (uint32_t status = t.Next(t.a)) return status;
    if (t.atEnd) return ReportAtPosition(engine, SCAN_END_OF_TEXT, t.end, t.end);
    std::u16string base;
    if (uint32_t status = t.Name(&base)) return status;
    const int32_t code = ResolveTypeName(engine, base.c_str(), false);
    type->baseTypeId = code < 0 ? 0 : static_cast<uint32_t>(code);
    // A base must be a script-declared type: an unknown name and a built-in type are refused with
    // the same report.
    if (code < 0 || !IsUserTypeWord(static_cast<uint32_t>(code)))
        return ReportErrorCode(engine, SCRIPT_CONSTANT_REDEFINED, base.c_str(), kSourceName, 0, 0);
    return 0;
}

// Compiles the method text in frame[0], as a member of the type named in frame[1] or, when that is
// unset or empty, without a type. This function reads only the modifiers and recognises
// constructors and destructors; CompileMethod does the rest from `position`.
uint32_t NativeWendalAddMethod(ScriptRuntime* engine, TVariable* frame, uint32_t frameCount) {
    if (frameCount < 2) return ReportErrorCode(engine, SCRIPT_INVALID_PARAMETER, nullptr, nullptr, 0, 0);
    const std::u16string text = SlotText(&frame[0]);
    const std::u16string target = frame[1].type == TVariable::NONE ? std::u16string() : SlotText(&frame[1]);
    BeginSource(engine, text);
    DefinedVariableResource* type = nullptr;
    if (!target.empty()) {
        // The target must already be declared as a variable type; it is not created on demand.
        ScriptResource* found = FindName(engine->names, target.c_str());
        if (!found || found->kind != RESOURCE_VARIABLE_TYPE)
            return ReportErrorCode(engine, SCRIPT_UNDEFINED_VARIABLE, target.c_str(), text.c_str(), 0, 0);
        type = static_cast<DefinedVariableResource*>(found);
    }
    Tokens t{engine, text.c_str() + text.size()};
    if (uint32_t status = t.Next(text.c_str())) return status;
    bool isPublic = false, isStatic = false, constructor = false, destructor = false;
    // The modifiers are accepted in this order only. After "static", a "public" would not be
    // consumed and would become the first token handed to CompileMethod.
    if (!t.atEnd && Is(t.s, t.a, u"public")) {
        isPublic = true;
        if (uint32_t status = t.Next(t.a)) return status;
    }
    if (!t.atEnd && Is(t.s, t.a, u"static")) {
        isStatic = true;
        if (uint32_t status = t.Next(t.a)) return status;
    }
    if (t.atEnd) return ReportAtPosition(engine, SCAN_END_OF_TEXT, t.end, t.end);
    // Compilation starts at the first token after the modifiers. For a destructor that is the '~'
    // itself, since `position` stays put while the cursor moves on to the name.
    const char16_t* position = t.s;
    if (type) {
        std::u16string simple(type->name ? type->name : u"");
        // Constructors and destructors are written with the last part of the type's name. For
        // "Shapes::Circle" the last "::" is at index 6, so 8 characters go and "Circle" is left.
        if (const size_t cut = simple.rfind(u"::"); cut != std::u16string::npos) simple.erase(0, cut + 2);
        if (Is(t.s, t.a, simple.c_str())) {
            constructor = true;
        } else if (Is(t.s, t.a, u"~")) {
            if (uint32_t status = t.Next(t.a)) return status;
            if (t.atEnd) return ReportAtPosition(engine, SCAN_END_OF_TEXT, t.end, t.end);
            if (Is(t.s, t.a, simple.c_str())) {
                destructor = true;
            } else {
                // "~Other": compiled as an ordinary method of that name, with a note.
                ReportErrorCode(engine, 0, std::u16string(t.s, t.a).c_str(), kSourceName, 0, 0);
                // Moves the start past the '~', so that the compiler sees only the name.
                position = t.s;
            }
        }
    }
    const char16_t* after = nullptr;
    return CompileMethod(engine, type, isPublic, isStatic, constructor, destructor, false, position, t.end, &after,
                         nullptr);
}

namespace {

// "( types [: types] )" at the current token: the type codes, or a reported error.
uint32_t ReadTypeList(ScriptEngine* engine, Tokens& t, std::vector<uint32_t>* inputs, std::vector<uint32_t>* outputs) {
    if (t.atEnd) return ReportAtPosition(engine, SCAN_END_OF_TEXT, t.end, t.end);
    if (!Is(t.s, t.a, u"(")) return ReportAtPosition(engine, SCRIPT_ILLEGAL_TOKEN, t.s, t.end);
    // Types go to the inputs until the first ':' and to the outputs after it: "(integer, string :
    // boolean)" gives two inputs and one output, and "(: boolean)" none and one.
    std::vector<uint32_t>* list = inputs;
    if (uint32_t status = t.Next(t.a)) return status;
    for (;;) {
        if (t.atEnd) return ReportAtPosition(engine, SCAN_END_OF_TEXT, t.end, t.end);
        if (Is(t.s, t.a, u")")) return 0;
        // Only the first ':' switches lists. A second one falls through and is read as a type
        // name.
        if (IsColon(t.s, t.a) && list == inputs) {
            list = outputs;
            if (uint32_t status = t.Next(t.a)) return status;
            continue;
        }
        if (Is(t.s, t.a, u",")) {
            if (uint32_t status = t.Next(t.a)) return status;
            continue;
        }
        // Name moves the cursor past the whole name, so its start is kept for the error position.
        const char16_t* at = t.s;
        std::u16string name;
        if (uint32_t status = t.Name(&name)) return status;
        const int32_t code = ResolveTypeName(engine, name.c_str(), false);
        if (code < 0) return ReportAtPosition(engine, SCRIPT_UNDEFINED_VARIABLE, at, t.end);
        list->push_back(static_cast<uint32_t>(code));
    }
}

bool SignatureMatches(const MethodSignature* s, const std::vector<uint32_t>& inputs,
                      const std::vector<uint32_t>& outputs) {
    // The counts are compared first; this keeps the loops below within the signature's arrays.
    if (s->inputCount != inputs.size() || s->outputCount != outputs.size()) return false;
    // Types must be equal apart from the flag bits, with no conversions considered: a stored
    // 0x10000003 matches a requested 3.
    for (size_t i = 0; i < inputs.size(); ++i)
        if ((s->inputTypes[i] & ~TYPE_FLAG_BITS) != inputs[i]) return false;
    for (size_t j = 0; j < outputs.size(); ++j)
        if ((s->outputTypes[j] & ~TYPE_FLAG_BITS) != outputs[j]) return false;
    return true;
}

} // namespace

// Looks up the name in frame[0], within the scope given by frame[1], and puts a boolean into
// frame[2]. The scope is a value of a script type, which stands for that type's name, or a string;
// a value of another kind adds no prefix.
uint32_t NativeWendalIsDefined(ScriptRuntime* engine, TVariable* frame, uint32_t frameCount) {
    if (frameCount < 3) return ReportErrorCode(engine, SCRIPT_INVALID_PARAMETER, nullptr, nullptr, 0, 0);
    // The prefix of the scope.
    std::u16string text;
    TVariable* scope = &frame[1];
    if (IsUserTypeWord(scope->type)) {
        const DefinedVariableResource* type = FindType(engine, scope->type & TYPE_ID_MASK);
        if (!type || !type->name)
            return ReportErrorCode(engine, SCRIPT_UNDEFINED_VARIABLE, nullptr, nullptr,
                                   static_cast<int32_t>(scope->type), 0);
        text = type->name;
        text += u"::";
    } else if (scope->type == TVariable::ASTRING || scope->type == TVariable::WSTRING) {
        text = SlotText(scope);
        text += u"::";
    }
    // Marks where the written text begins behind the scope. With scope "Math" and text "constant
    // PI" the string is "Math::constant PI" and prefix is 6, so scanning starts at "constant" and
    // the name looked up becomes "Math::PI".
    const size_t prefix = text.size();
    text += SlotText(&frame[0]);
    BeginSource(engine, text);
    Tokens t{engine, text.c_str() + text.size()};
    // The first token of the name text selects what is looked for.
    if (uint32_t status = t.Next(text.c_str() + prefix)) return status;
    enum { METHOD_NAME, TYPE_NAME, CONSTANT_NAME } what = METHOD_NAME;
    if (!t.atEnd && Is(t.s, t.a, u"variable")) what = TYPE_NAME;
    if (!t.atEnd && Is(t.s, t.a, u"constant")) what = CONSTANT_NAME;
    // The selecting word is consumed, so the current token is the start of the name in all three
    // cases.
    if (what != METHOD_NAME)
        if (uint32_t status = t.Next(t.a)) return status;
    if (t.atEnd) return ReportAtPosition(engine, SCAN_END_OF_TEXT, t.end, t.end);
    std::u16string name(text, 0, prefix);
    std::u16string written;
    if (uint32_t status = t.Name(&written)) return status;
    name += written;
    bool defined = false;
    const ScriptResource* found = FindName(engine->names, name.c_str());
    if (found) {
        switch (what) {
        case TYPE_NAME: defined = found->kind == RESOURCE_VARIABLE_TYPE; break;
        case CONSTANT_NAME: defined = found->kind >= 1 && found->kind <= 11; break;
        case METHOD_NAME: {
            // The kind is tested before the cast, as only method resources have signatures. An
            // unknown name, or one of another kind, answers false without its parameter list being
            // read, so errors in the list are reported only when the method exists.
            if ((found->kind != RESOURCE_MEMBER_METHOD && found->kind != RESOURCE_STATIC_METHOD) ||
                !static_cast<const MethodResource*>(found)->signatures)
                break;
            std::vector<uint32_t> inputs, outputs;
            if (uint32_t status = ReadTypeList(engine, t, &inputs, &outputs)) return status;
            // Walks the linked overloads and stops at the first match.
            for (const MethodSignature* s = static_cast<const MethodResource*>(found)->signatures; s && !defined;
                 s = s->next)
                defined = SignatureMatches(s, inputs, outputs);
            break;
        }
        }
    }
    // The result slot is emptied before the answer is stored. The error returns above come earlier
    // and leave frame[2] as it was.
    ReleaseVariable(engine, &frame[2], false);
    frame[2] = defined;
    return 0;
}
