// libFuzzer target of the script compiler's expression, statement and method readers: the input
// is read as expression source (top level, which generates code, and chain mode), as a call
// argument list, as a method body and as an assignment target, in a scope with three declared
// variables, and as a series of method definitions (global ones, and members and constructors
// of a type with a base type).  Texts end right before a guard page.  A crash, sanitizer report
// or leak is a finding, and so is generated code that the walker refuses, an end position
// outside the text, a jump or switch entry that does not land on an instruction start or the
// end of the code, or a signature whose counts disagree with its parameters.
//
// The first byte chooses: bit 0 the text's width (set: each byte is one UTF-16 unit, so that
// the syntax is easy to reach; clear: bytes taken in pairs as UTF-16 units); bit 1 method
// definitions instead of expressions; bit 2 definitions in a type (named T, with base B);
// bit 3 a source text at the top level (with variable type declarations); bits 3 and 4 the raw
// bytes as a source file; bit 4 without bit 3: a header (bit 1 set; the preprocessor, then the
// declarations, whose layouts must stay within their types) or a host method's signature text;
// bit 5 (over all others): the text as the argument of a Wendal native run by a script at run
// time (bits 1-2: AddDefinedVariable, AddMethod, IsDefined, IsDefined with a type as scope), in
// an engine that has a type Point, twice.
#include "guarded_text.h"
#include "script/compiler/code_block.h"
#include "script/compiler/declarations.h"
#include "script/compiler/expression.h"
#include "script/compiler/header_decl.h"
#include "script/compiler/header_pre.h"
#include "script/compiler/methods.h"
#include "script/compiler/opcodes.h"
#include "script/compiler/source.h"
#include "script/compiler/statements.h"
#include "script/compiler/type_names.h"
#include "script/host/host_engine.h"
#include "script/value/scanner.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

void CheckWords(const uint32_t* code, uint32_t count) {
    std::set<size_t> starts;
    std::vector<std::pair<size_t, size_t>> jumps;
    size_t at = 0;
    while (at < count) {
        starts.insert(at);
        size_t next = 0;
        Check(SkipInstruction(code, count, at, &next) == 0);
        const uint32_t op = code[at];
        if (op == OP_JUMP || op == OP_JUMP_IF_FALSE || op == OP_JUMP_IF_TRUE || (op >= 31 && op <= 34))
            jumps.emplace_back(at + 1, next);
        if (op == OP_SWITCH) { // entries count from their own first word
            size_t entry = 0;
            Check(SkipOperand(code, count, at + 3, &entry) == 0);
            for (uint32_t i = 0; i < code[at + 1]; ++i) {
                jumps.emplace_back(entry + 1, entry);
                entry += CaseEntryWords(code[entry]);
            }
        }
        at = next;
    }
    for (auto [word, end] : jumps) {
        const size_t target = end + static_cast<int32_t>(code[word]);
        Check(target == count || starts.count(target) != 0);
    }
    std::string listing;
    Check(ListCode(code, count, &listing) == 0);
}

void CheckCode(const CodeBlock& block) {
    uint32_t count = 0;
    uint32_t* code = JoinCodeChunks(&block, &count);
    CheckWords(code, count);
    delete[] code;
}

void CheckSignatures(const MethodResource* method) {
    for (const MethodSignature* s = method->signatures; s; s = s->next) {
        Check(s->plainInputCount <= s->inputCount);
        Check((s->inputSlots != nullptr) == ((s->flags & SIGNATURE_IN_OUT) != 0));
        Check(s->frameSize >= static_cast<uint32_t>(s->plainInputCount) + s->outputCount);
        for (uint16_t i = 0; s->inputSlots && i < s->inputCount; ++i) Check(s->inputSlots[i] < s->frameSize);
        CheckWords(s->code, static_cast<uint32_t>(s->codeCount));
    }
}

// Every method's overloads.
void CheckResources(const ScriptEngine& engine) {
    for (int32_t id = FIRST_RESOURCE_ID; id < engine.resourceCounter; ++id) {
        const ScriptResource* resource = FindResource(&engine, static_cast<uint32_t>(id));
        Check(resource != nullptr);
        if (resource->kind == RESOURCE_MEMBER_METHOD || resource->kind == RESOURCE_STATIC_METHOD)
            CheckSignatures(static_cast<const MethodResource*>(resource));
    }
}

// Definitions one after another until the first failure; every method's overloads checked.
void Definitions(const char16_t* b, const char16_t* e, bool members) {
    ScriptEngine engine;
    engine.sourceName = u"fuzz";
    engine.sourceStart = b;
    DefinedVariableResource* type = nullptr;
    if (members) {
        type = FindType(&engine, static_cast<uint32_t>(ResolveTypeName(&engine, u"T", true)));
        const DefinedVariableResource* base = FindType(&engine, static_cast<uint32_t>(ResolveTypeName(&engine, u"B", true)));
        Check(type && base);
        type->baseTypeId = base->Id();
    }
    const char16_t* p = b;
    for (int i = 0; p < e; ++i) {
        const char16_t *s = nullptr, *a = nullptr, *comment = nullptr;
        if (ScanTokenW(p, e, &a, &s, &comment) != 0) break;
        const bool constructor = members && a - s == 1 && *s == u'T';
        const bool destructor = members && *s == u'~';
        const char16_t* out = nullptr;
        if (CompileMethod(&engine, type, i % 2 == 0, members && i % 3 == 2 && !constructor && !destructor, constructor,
                          destructor, i % 2 == 1, p, e, &out, comment) != 0)
            break;
        Check(out > p && out <= e);
        p = out;
    }
    CheckResources(engine);
}

// A source text at the top level, with the directive flags of one host call.
void Source(const char16_t* b, const char16_t* e) {
    ScriptEngine engine;
    engine.sourceName = u"fuzz";
    uint32_t flags = DIRECTIVE_VERSION_PENDING;
    CompileSource(&engine, b, e, nullptr, &flags);
    CheckResources(engine);
}

// A host method's signature text (NUL-terminated, as the host passes it), registered twice so
// that the second finds the first's namespace and method.
void HostMethodText(const char16_t* b, const char16_t* e) {
    const std::u16string text(b, e);
    if (text.find(u'\0') != std::u16string::npos) return;
    ScriptEngine engine;
    int host = 0;
    AddHostMethod(&engine, true, text.c_str(), &host);
    AddHostMethod(&engine, false, text.c_str(), &host);
    CheckResources(engine);
}

// The bytes as a file beside which nothing else lies: decoding, and includes that find nothing
// or the file itself.
void SourceFile(const uint8_t* data, size_t size) {
    struct Folder {
        std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("quarn-source-fuzz-" + std::to_string(getpid()));
        Folder() { std::filesystem::create_directories(path); }
        ~Folder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Folder folder;
    const auto file = folder.path / "main.wd";
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                   static_cast<std::streamsize>(size));
    const std::string narrow = file.string();
    const std::u16string name(narrow.begin(), narrow.end());
    ScriptEngine engine;
    uint32_t flags = DIRECTIVE_VERSION_PENDING;
    CompileSourceFile(&engine, name.c_str(), nullptr, &flags);
}

void Declare(CodeBlock* block) {
    for (const char16_t* name : {u"a", u"b", u"c"}) Check(AppendVariableName(block, name, 1) != nullptr);
}

void Expressions(const char16_t* b, const char16_t* e) {
    ScriptEngine engine;
    engine.sourceName = u"fuzz";
    engine.sourceStart = b;
    for (int mode = 0; mode < 5; ++mode) {
        CodeBlock block;
        InitCodeBlock(&block, mode == 1, nullptr);
        Declare(&block);
        const char16_t* out = nullptr;
        if (mode == 4) {
            OperandWords target;
            if (CompileAssignmentTarget(&engine, &block, &block, &target, b, e, &out) == 0) {
                Check(out >= b && out <= e);
                Check(!target.empty() && (target[0] & OPERAND_RAW));
                size_t next = 0;
                Check(SkipOperand(target.data(), target.size(), 0, &next) == 0 && next == target.size());
            }
        } else if (mode == 3) {
            StartLineCount(&engine, b);
            if (CompileStatements(&engine, &block, false, b, e, &out) == 0) Check(out >= b && out <= e);
        } else if (mode == 2) {
            if (CompileCallArguments(&engine, &block, &block, 1, false, b, e, &out, nullptr, nullptr) == 0)
                Check(out >= b && out <= e);
        } else {
            OperandWords result;
            ExpressionNode* chain = nullptr;
            const uint32_t status =
                CompileExpression(&engine, &block, &block, &result, false, b, e, &out, mode == 1 ? &chain : nullptr);
            if (status == 0) Check(out >= b && out <= e);
            DeleteExpressionNode(chain, true);
        }
        CheckCode(block);
        FreeCodeBlock(&block);
    }
}

// A header through the preprocessor, twice in one engine (the second sees the first's macros):
// the output stays within its buffer, ends in a NUL, and the stop lies in the text.
void Header(const char16_t* b, const char16_t* e) {
    ScriptEngine engine;
    engine.sourceName = u"fuzz.h";
    engine.sourceStart = b;
    for (int pass = 0; pass < 2; ++pass) {
        uint32_t capacity = static_cast<uint32_t>(e - b);
        char16_t* output = new char16_t[capacity + 1];
        uint32_t written = 0;
        const char16_t* stop = nullptr;
        if (PreprocessHeader(&engine, &output, &capacity, &written, b, e, &stop) == 0) {
            Check(written < capacity && output[written] == 0);
            Check(stop >= b && stop <= e);
        }
        delete[] output;
    }
    // The declarations, twice in a fresh engine (the second compile meets the first's types):
    // every member lies within its type, every signature's arrays match its counts.
    ScriptEngine declared;
    declared.sourceName = u"fuzz.h";
    for (int pass = 0; pass < 2; ++pass) CompileHeader(&declared, b, e);
    for (UInt32AVLTree* n = UInt32AVLTree::First(declared.types); n; n = UInt32AVLTree::Next(declared.types, n)) {
        const auto* type = static_cast<const DefinedVariableResource*>(n);
        if (type->kind != RESOURCE_NATIVE_TYPE) continue;
        const auto* native = static_cast<const NativeTypeResource*>(type);
        for (const NativeMember* m = native->memberList; m; m = m->next)
            Check(m->name && uint64_t{m->offset} + m->size <= native->size);
    }
    for (UInt32AVLTree* n = UInt32AVLTree::First(declared.resources); n;
         n = UInt32AVLTree::Next(declared.resources, n)) {
        const auto* r = static_cast<const ScriptResource*>(n);
        if (r->kind != RESOURCE_MEMBER_METHOD && r->kind != RESOURCE_STATIC_METHOD) continue;
        for (const MethodSignature* s = static_cast<const MethodResource*>(r)->signatures; s; s = s->next) {
            Check((s->inputCount == 0) == (s->inputTypes == nullptr) && s->outputCount <= 1);
            Check(s->frameSize == uint32_t{s->inputCount} + s->outputCount || s->inputCount + s->outputCount == 0);
            size_t at = 0;
            while (at < s->codeCount) {
                size_t next = 0;
                Check(SkipInstruction(s->code, s->codeCount, at, &next) == 0);
                at = next;
            }
        }
    }
}

// A Wendal native on the text: what it compiles stays consistent, its result slot is a Boolean
// or untouched, and nothing leaks.
void WendalNative(const char16_t* b, const char16_t* e, int which) {
    const std::u16string text(b, e);
    if (text.find(u'\0') != std::u16string::npos) return;
    CWendal wendal;
    HostEngine* engine = HostEngineOf(&wendal);
    if (wendal.SetParameter(CWendal::COMPILE_SOURCE, 0, u"variable Point { Integer x; }", nullptr)) Check(false);
    for (int pass = 0; pass < 2; ++pass) {
        TVariable frame[3];
        frame[0] = text.c_str();
        if (which == 1) frame[1] = u"Point";
        if (which == 3) frame[1] = "Point";
        switch (which) {
        case 0: NativeWendalAddDefinedVariable(engine, frame, 3); break;
        case 1: NativeWendalAddMethod(engine, frame, 3); break;
        default:
            if (NativeWendalIsDefined(engine, frame, 3) == 0) Check(frame[2].type == TVariable::BOOLEAN);
            break;
        }
        for (TVariable& v : frame) ReleaseVariable(engine, &v, false);
    }
    CheckResources(*engine);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t control = data[0];
    ++data;
    --size;
    if ((control & 0x18) == 0x18) {
        SourceFile(data, size);
        return 0;
    }
    WithWideText(data, size, control & 1, [&](char16_t* begin, char16_t* end) {
        if (control & 0x20) WendalNative(begin, end, (control >> 1) & 3);
        else if (control & 8) Source(begin, end);
        else if (control & 0x10) (control & 2) ? Header(begin, end) : HostMethodText(begin, end);
        else if (control & 2) Definitions(begin, end, (control & 4) != 0);
        else Expressions(begin, end);
    });
    return 0;
}
