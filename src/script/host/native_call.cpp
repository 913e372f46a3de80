// Binding records, argument conversions and the calls of bound native members (see
// native_binding.h).
#include "script/host/native_binding.h"

#include "script/compiler/header_decl.h"
#include "script/compiler/report.h"
#include "script/runtime/activation.h"
#include "script/value/element_tree.h"
#include "script/value/value_ops.h"

#include <ffi.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

using namespace value;

struct Module {
    Module* next;
    HMODULE handle; // one loader reference of the bindings
};

struct NativeBindingList {
    NativeBinding* first = nullptr;
    Module* modules = nullptr;
};

namespace {
// A parameter, return or member word with typedefs resolved: the code (builtin, or the class,
// struct, union or enum type id), the pointer depth (a reference counts as a pointer) and the
// named type, if any.
struct Resolved {
    uint32_t code;    // 0-22 builtin; NATIVE_CLASS.. NATIVE_ENUM for named ones (see type)
    uint32_t depth;   // 0 to 3 (more is refused)
    bool reference;
    const NativeTypeResource* type; // class, struct, union or enum; null for a builtin
};

} // namespace

// A bound signature: the code, its call interface and the library entry it came through.
struct NativeBinding {
    NativeBinding* next;
    void* function;
    HMODULE module;
    int64_t libraryKey;   // the script's handle registry entry of the library
    bool hasThis;
    const NativeTypeResource* owner; // the class (types live as long as the engine)
    std::vector<Resolved> parameters;
    Resolved result;                 // code NATIVE_VOID without an output
    ffi_cif cif;
    std::vector<ffi_type*> types;                   // `this` first, then the parameters
    std::vector<std::unique_ptr<ffi_type>> records; // plain structures passed or returned by value
    std::vector<std::unique_ptr<ffi_type*[]>> elements;
};

namespace {

constexpr uint32_t NATIVE_BIND_REFUSED = SCRIPT_INVALID_PARAMETER;

// ---- Type words -----------------------------------------------------------------------------

bool Resolve(const ScriptEngine* engine, uint32_t word, Resolved* out) {
    uint32_t code = word & NATIVE_WORD_CODE;
    out->depth = (word & NATIVE_WORD_POINTER) >> 28;
    out->reference = word & NATIVE_WORD_REFERENCE;
    out->type = nullptr;
    if (code > NATIVE_ENUM) {
        const DefinedVariableResource* t = FindType(engine, code);
        if (!t || t->kind != RESOURCE_NATIVE_TYPE) return false;
        auto* native = static_cast<const NativeTypeResource*>(t);
        const uint32_t own = static_cast<uint32_t>(native->nativeTypeCode);
        if (native->relatedTypeId || (own & NATIVE_WORD_CODE) < NATIVE_CLASS) { // typedef
            out->depth += (own & NATIVE_WORD_POINTER) >> 28;
            if (native->relatedTypeId) {
                const DefinedVariableResource* r = FindType(engine, native->relatedTypeId);
                if (!r || r->kind != RESOURCE_NATIVE_TYPE) return false;
                native = static_cast<const NativeTypeResource*>(r);
                code = static_cast<uint32_t>(native->nativeTypeCode) & NATIVE_WORD_CODE;
                out->type = native;
            } else {
                code = own & NATIVE_WORD_CODE;
            }
        } else {
            code = own & NATIVE_WORD_CODE;
            out->type = native;
        }
    }
    if (code > NATIVE_ENUM || out->depth > 3) return false;
    if (code >= NATIVE_CLASS && !out->type) return false;
    out->code = code;
    return true;
}

// A member's word with its class, struct, union or enum type by id.
uint32_t MemberWord(const NativeMember* m) {
    const uint32_t code = m->typeWord & NATIVE_WORD_CODE;
    if (m->typeId && code >= NATIVE_CLASS && code <= NATIVE_ENUM) return (m->typeWord & ~NATIVE_WORD_CODE) | m->typeId;
    return m->typeWord;
}

bool IsPointer(const Resolved& r) {
    return r.depth || r.reference;
}
bool IsRecord(const Resolved& r) {
    return r.code == NATIVE_CLASS || r.code == NATIVE_STRUCT || r.code == NATIVE_UNION;
}
bool IsFloating(uint32_t code) {
    return code == NATIVE_FLOAT || code == NATIVE_DOUBLE || code == NATIVE_LONGDOUBLE;
}

// Width in bytes and signedness of a builtin or enum value.
struct Scalar {
    uint32_t width;
    bool isSigned;
};
Scalar ScalarOf(uint32_t code) {
    static const Scalar kScalars[] = {{4, true}, {4, false}, {4, true}, {4, false}, {2, true},  {2, false},
                                      {2, true}, {2, false}, {8, true}, {8, false}, {8, true},  {8, false},
                                      {4, true}, {8, true},  {16, true}, {1, true}, {1, false}, {1, true},
                                      {1, false}, {4, true}, {2, false}, {1, false}, {0, false}};
    return code <= NATIVE_VOID ? kScalars[code] : Scalar{4, true}; // enums: 32-bit
}

ffi_type* ScalarFfi(uint32_t code) {
    switch (code) {
    case NATIVE_FLOAT: return &ffi_type_float;
    case NATIVE_DOUBLE: return &ffi_type_double;
    case NATIVE_LONGDOUBLE: return &ffi_type_longdouble;
    case NATIVE_VOID: return &ffi_type_void;
    default: break;
    }
    const Scalar s = ScalarOf(code);
    switch (s.width) {
    case 1: return s.isSigned ? &ffi_type_sint8 : &ffi_type_uint8;
    case 2: return s.isSigned ? &ffi_type_sint16 : &ffi_type_uint16;
    case 4: return s.isSigned ? &ffi_type_sint32 : &ffi_type_uint32;
    default: return s.isSigned ? &ffi_type_sint64 : &ffi_type_uint64;
    }
}

// A plain structure (members of builtin or enum types and pointers, none overlapping) as a
// libffi record whose layout matches the declared one; null when it is not plain.
ffi_type* RecordFfi(const ScriptEngine* engine, const NativeTypeResource* type, NativeBinding* b) {
    if (type->nativeTypeCode == NATIVE_UNION || !type->size) return nullptr;
    std::vector<ffi_type*> members;
    uint32_t end = 0;
    for (const NativeMember* m = type->memberList; m; m = m->next) {
        Resolved r;
        if (!Resolve(engine, MemberWord(m), &r) || m->offset < end) return nullptr;
        if (!IsPointer(r) && (IsRecord(r) || r.code == NATIVE_VOID)) return nullptr;
        ffi_type* t = IsPointer(r) ? &ffi_type_pointer : ScalarFfi(r.code);
        if (m->size != t->size) return nullptr; // arrays
        members.push_back(t);
        end = m->offset + m->size;
    }
    if (members.empty()) return nullptr;
    auto elements = std::make_unique<ffi_type*[]>(members.size() + 1);
    std::copy(members.begin(), members.end(), elements.get());
    elements[members.size()] = nullptr;
    auto record = std::make_unique<ffi_type>();
    record->size = 0;
    record->alignment = 0;
    record->type = FFI_TYPE_STRUCT;
    record->elements = elements.get();
    ffi_type* raw = record.get();
    b->elements.push_back(std::move(elements));
    b->records.push_back(std::move(record));
    return raw;
}

// The libffi type of a parameter or return word; null when it cannot be passed.
ffi_type* WordFfi(const ScriptEngine* engine, uint32_t word, bool isReturn, NativeBinding* b) {
    Resolved r;
    if (!Resolve(engine, word, &r)) return nullptr;
    if (IsPointer(r)) return &ffi_type_pointer;
    if (r.code == NATIVE_VOID) return isReturn ? &ffi_type_void : nullptr;
    if (IsRecord(r)) return RecordFfi(engine, r.type, b);
    return ScalarFfi(r.code);
}

// Builds the call interface; false when a parameter or the return cannot be passed.
bool Prepare(const ScriptEngine* engine, const MethodSignature* s, NativeBinding* b) {
    try {
        if (b->hasThis) b->types.push_back(&ffi_type_pointer);
        for (uint32_t i = 0; i < s->inputCount; ++i) {
            ffi_type* t = WordFfi(engine, s->inputTypes[i], false, b);
            Resolved r;
            if (!t || !Resolve(engine, s->inputTypes[i], &r)) return false;
            b->types.push_back(t);
            b->parameters.push_back(r);
        }
        ffi_type* ret = &ffi_type_void;
        b->result = Resolved{NATIVE_VOID, 0, false, nullptr};
        if (s->outputCount && (!(ret = WordFfi(engine, s->outputTypes[0], true, b)) ||
                               !Resolve(engine, s->outputTypes[0], &b->result)))
            return false;
        if (b->records.size()) {
            // Lay the records out once so that their size can be checked against the declared one.
            for (uint32_t i = 0; i < s->inputCount + (s->outputCount ? 1u : 0u); ++i) {
                const uint32_t word = i < s->inputCount ? s->inputTypes[i] : s->outputTypes[0];
                Resolved r;
                if (!Resolve(engine, word, &r) || IsPointer(r) || !IsRecord(r)) continue;
                ffi_type* t = i < s->inputCount ? b->types[i + (b->hasThis ? 1 : 0)] : ret;
                ffi_cif probe;
                if (ffi_prep_cif(&probe, FFI_DEFAULT_ABI, 0, t, nullptr) != FFI_OK || t->size != r.type->size)
                    return false;
            }
        }
        return ffi_prep_cif(&b->cif, FFI_DEFAULT_ABI, static_cast<unsigned>(b->types.size()), ret,
                            b->types.data()) == FFI_OK;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

NativeBindingList* ListOf(HostEngine* engine) {
    if (!engine->nativeBindings) engine->nativeBindings = new (std::nothrow) NativeBindingList;
    return engine->nativeBindings;
}

// The bindings' own reference on the module (taken once per engine and module).
bool HoldModule(NativeBindingList* list, HMODULE module) {
    for (Module* m = list->modules; m; m = m->next)
        if (m->handle == module) return true;
    HMODULE again = ReferenceLibrary(module); // never loads another file
    if (!again) return false;
    auto* m = new (std::nothrow) Module{list->modules, module};
    if (!m) {
        FreeLibrary(again);
        return false;
    }
    list->modules = m;
    return true;
}

// ---- Values and images ----------------------------------------------------------------------

TVariable* Target(TVariable* v) {
    for (int i = 0; v && v->type == TVariable::REFERENCE && i < 64; ++i) v = value::LiveReferent(v);
    return v;
}

int64_t LoadInteger(const uint8_t* at, Scalar s) {
    switch (s.width) {
    case 1: return s.isSigned ? int64_t{static_cast<int8_t>(*at)} : int64_t{*at};
    case 2: {
        uint16_t x;
        std::memcpy(&x, at, 2);
        return s.isSigned ? int64_t{static_cast<int16_t>(x)} : int64_t{x};
    }
    case 4: {
        uint32_t x;
        std::memcpy(&x, at, 4);
        return s.isSigned ? int64_t{static_cast<int32_t>(x)} : int64_t{x};
    }
    default: {
        int64_t x;
        std::memcpy(&x, at, 8);
        return x;
    }
    }
}

void StoreInteger(uint8_t* at, uint32_t width, int64_t x) {
    std::memcpy(at, &x, width > 8 ? 8 : width); // little-endian: the low bytes
}

// A number's storage of the code's width from a value (floating codes from Decimal).
void StoreNumber(uint8_t* at, uint32_t code, TVariable* v) {
    switch (code) {
    case NATIVE_FLOAT: {
        const float f = static_cast<float>(v->Decimal(0));
        std::memcpy(at, &f, 4);
        return;
    }
    case NATIVE_DOUBLE: {
        const double d = v->Decimal(0);
        std::memcpy(at, &d, 8);
        return;
    }
    case NATIVE_LONGDOUBLE: {
        const long double d = v->Decimal(0);
        std::memcpy(at, &d, sizeof d);
        return;
    }
    case NATIVE_BOOL: *at = v->Integer(0) != 0; return;
    default: StoreInteger(at, ScalarOf(code).width, v->Integer(0));
    }
}

// Assigns a number of the code's width and signedness from its storage.
void LoadNumber(TVariable* v, uint32_t code, const uint8_t* at) {
    switch (code) {
    case NATIVE_FLOAT: {
        float f;
        std::memcpy(&f, at, 4);
        runtime::PutDecimal(v, f);
        return;
    }
    case NATIVE_DOUBLE: {
        double d;
        std::memcpy(&d, at, 8);
        runtime::PutDecimal(v, d);
        return;
    }
    case NATIVE_LONGDOUBLE: {
        long double d;
        std::memcpy(&d, at, sizeof d);
        runtime::PutDecimal(v, static_cast<double>(d));
        return;
    }
    case NATIVE_BOOL: runtime::PutBoolean(v, *at != 0); return;
    default: runtime::PutInteger(v, LoadInteger(at, ScalarOf(code)));
    }
}

// The data pointer a text, byte string or pointer value holds, or null for other kinds.
bool DataPointer(TVariable* v, void** out) {
    switch (KindOf(v->type)) {
    case TVariable::ASTRING: *out = const_cast<char*>(TextOrEmpty(*v)); return true;
    case TVariable::WSTRING: *out = const_cast<char16_t*>(WideOrEmpty(*v)); return true;
    case TVariable::BSTRING: *out = v->value.bytes; return true;
    case TVariable::POINTER: *out = v->value.pointer; return true;
    case TVariable::NONE: *out = nullptr; return true;
    default: return false;
    }
}

// The pointer a text, byte string or pointer value gives a pointer of type r: a text in the
// character width of the pointed-to type (8-bit text for char types, UTF-16 for char16_t,
// unsigned short and wchar_t), converted when the value holds the other width.
bool PointerFor(const Resolved& r, TVariable* v, void** out) {
    const uint32_t kind = KindOf(v->type);
    const bool wide = r.code == NATIVE_CHAR16 || r.code == NATIVE_USHORT || r.code == NATIVE_WCHAR;
    const bool narrow = r.code == NATIVE_CHAR || r.code == NATIVE_UCHAR || r.code == NATIVE_INT8 || r.code == NATIVE_UINT8;
    if (wide && kind == TVariable::ASTRING) {
        const char16_t* text = v->WString(0u);
        *out = const_cast<char16_t*>(text ? text : u"");
        return true;
    }
    if (narrow && kind == TVariable::WSTRING) {
        const char* text = v->AString(0u);
        *out = const_cast<char*>(text ? text : "");
        return true;
    }
    return DataPointer(v, out);
}

// Member bytes from a structure's element; nested records recursively.
// Images of records that pointer members point to, kept for the duration of one call.
struct Images {
    std::vector<std::unique_ptr<uint8_t[]>> blocks;
    uint8_t* New(size_t size) {
        blocks.push_back(std::make_unique<uint8_t[]>(size ? size : 1));
        std::memset(blocks.back().get(), 0, size ? size : 1);
        return blocks.back().get();
    }
};

void MarshalInto(const ScriptEngine* engine, const NativeTypeResource* type, const TVariable* structure, uint8_t* image,
                 int depth, Images* images);

// A pointer member to a record whose element is a structure: the element's image (an instance
// of the record), or the images of its indexed elements one after another (an array); null
// when there is nothing to point to.
void* RecordImages(const ScriptEngine* engine, const NativeTypeResource* record, TVariable* e, int depth, Images* images) {
    if (static_cast<uint32_t>(e->type) == record->Id()) {
        uint8_t* block = images->New(record->size);
        MarshalInto(engine, record, e, block, depth + 1, images);
        return block;
    }
    std::vector<TVariable*> items;
    for (TVariable* i = FirstElementByIndex(IndexRoot(e)); i; i = NextElementByIndex(IndexRoot(e), i->index))
        items.push_back(Target(i));
    if (items.empty()) return nullptr;
    uint8_t* block = images->New(items.size() * record->size);
    for (size_t k = 0; k < items.size(); ++k)
        MarshalInto(engine, record, items[k], block + k * record->size, depth + 1, images);
    return block;
}

void MarshalInto(const ScriptEngine* engine, const NativeTypeResource* type, const TVariable* structure, uint8_t* image,
                 int depth, Images* images) {
    if (!structure || KindOf(structure->type) != TVariable::STRUCTURE || depth > MAX_NATIVE_NESTING) return;
    for (const NativeMember* m = type->memberList; m; m = m->next) {
        if (!m->name || m->offset > type->size || m->size > type->size - m->offset) continue;
        TVariable* e = Target(FindElementByLabel(LabelRoot(const_cast<TVariable*>(structure)), m->name));
        Resolved r;
        if (!e || e->type == TVariable::NONE || !Resolve(engine, MemberWord(m), &r)) continue;
        uint8_t* at = image + m->offset;
        if (IsPointer(r)) {
            void* p = nullptr;
            if (m->size < 8) continue;
            if (images && r.depth == 1 && IsRecord(r) && KindOf(e->type) == TVariable::STRUCTURE)
                p = RecordImages(engine, r.type, e, depth, images);
            else if (!PointerFor(r, e, &p)) continue;
            std::memcpy(at, &p, 8);
        } else if (IsRecord(r)) {
            if (r.type->size <= m->size) MarshalInto(engine, r.type, e, at, depth + 1, images);
        } else if (r.code != NATIVE_VOID) {
            const uint32_t width = r.code == NATIVE_LONGDOUBLE ? 16 : ScalarOf(r.code).width;
            if (KindOf(e->type) == TVariable::BSTRING && m->size > width) { // an array as its bytes
                std::memcpy(at, e->value.bytes, static_cast<size_t>(std::min<int64_t>(e->length, m->size)));
            } else if (width <= m->size) {
                uint8_t cell[16] = {};
                StoreNumber(cell, r.code, e);
                std::memcpy(at, cell, width);
            }
        }
    }
}

// before: the image as it was passed (null: none); a pointer member that the callee left as it
// was keeps its element (the text or structure the script gave stays as it is).
uint32_t UnmarshalFrom(ScriptRuntime* engine, const NativeTypeResource* type, TVariable* structure,
                       const uint8_t* image, int depth, const uint8_t* before) {
    if (depth > MAX_NATIVE_NESTING) return 0;
    runtime::Activation a{engine, nullptr, nullptr, 0, nullptr, nullptr, 0, 0};
    if (KindOf(structure->type) != TVariable::STRUCTURE) {
        if (uint32_t status = ReleaseVariable(engine, structure, false)) return status;
        structure->Cast(static_cast<TVariable::VariableType>(type->Id()));
    }
    for (const NativeMember* m = type->memberList; m; m = m->next) {
        Resolved r;
        if (!m->name || m->offset > type->size || m->size > type->size - m->offset || !Resolve(engine, MemberWord(m), &r))
            continue;
        if (before && IsPointer(r) && m->size >= 8 && std::memcmp(image + m->offset, before + m->offset, 8) == 0 &&
            FindElementByLabel(LabelRoot(structure), m->name))
            continue;
        TVariable* e = runtime::ElementByLabel(a, structure, m->name, true);
        if (!e) return VALUE_NO_MEMORY;
        e = Target(e);
        const uint8_t* at = image + m->offset;
        if (IsRecord(r) && !IsPointer(r)) {
            if (r.type->size <= m->size)
                if (uint32_t status = UnmarshalFrom(engine, r.type, e, at, depth + 1, before ? before + m->offset : nullptr))
                    return status;
            continue;
        }
        if (uint32_t status = ReleaseVariable(engine, e, false)) return status;
        if (IsPointer(r)) {
            void* p = nullptr;
            if (m->size >= 8) std::memcpy(&p, at, 8);
            e->Cast(TVariable::POINTER);
            e->value.pointer = p;
        } else if (r.code != NATIVE_VOID) {
            const uint32_t width = r.code == NATIVE_LONGDOUBLE ? 16 : ScalarOf(r.code).width;
            if (m->size > width) e->SetBinary(at, m->size); // an array as its bytes
            else if (width <= m->size) LoadNumber(e, r.code, at);
        }
    }
    return 0;
}

// ---- Calls ----------------------------------------------------------------------------------

bool LibraryAlive(ScriptRuntime* engine, const NativeBinding* b) {
    auto* node = static_cast<ResourceHandle*>(Int64AVLTree::Find(engine->handles, b->libraryKey));
    return node && node->kind == RESOURCE_LIBRARY && node->system == b->module;
}

// One argument's storage and what to do with it after the call.
struct Cell {
    alignas(16) uint8_t bytes[16];
    TVariable* value;            // the script value to update afterwards, or null
    Resolved type;
    alignas(16) uint8_t out[16];       // a number's or an out pointer's storage
    std::unique_ptr<uint8_t[]> image;  // a structure's image
    std::unique_ptr<uint8_t[]> before; // a structure's image as it was passed
    enum Back : uint8_t { NONE, NUMBER, TEXT_OUT, POINTER_OUT, RECORD } back;
};

uint32_t Refuse(ScriptRuntime* engine, const char16_t* what) {
    return ReportErrorCode(engine, SCRIPT_INVALID_PARAMETER, what, nullptr, 0, 0);
}

bool IsCharacterCode(uint32_t code) {
    return code >= NATIVE_CHAR && code <= NATIVE_CHAR16;
}

// Converts argument V (null: omitted without a default) for a parameter of type r into the
// cell; 0 or an error reported.
uint32_t Convert(ScriptRuntime* engine, const Resolved& r, TVariable* v, Cell* c, Images* images) {
    std::memset(c->bytes, 0, sizeof c->bytes);
    c->back = Cell::NONE;
    c->value = v;
    c->type = r;
    const uint32_t depth = r.depth + (r.reference ? 1 : 0);
    auto pass = [c](void* p) {
        std::memcpy(c->bytes, &p, sizeof p);
    };
    auto newImage = [c](uint32_t size) {
        c->image = std::make_unique<uint8_t[]>(size < 16 ? 16 : size);
        std::memset(c->image.get(), 0, size < 16 ? 16 : size);
        return c->image.get();
    };
    const bool instance = v && IsRecord(r) && static_cast<uint32_t>(v->type) == r.type->Id();
    if (depth == 0 && IsRecord(r)) { // a plain structure by value
        uint8_t* image = newImage(r.type->size);
        if (instance) MarshalInto(engine, r.type, v, image, 0, images);
        return 0;
    }
    if (!v) return 0; // 0 / null
    const uint32_t kind = KindOf(v->type);
    if (depth == 0) {
        if (IsCharacterCode(r.code) && kind == TVariable::WSTRING) {
            StoreInteger(c->bytes, ScalarOf(r.code).width, v->length >= 2 ? WideOrEmpty(*v)[0] : 0);
            return 0;
        }
        if (IsCharacterCode(r.code) && kind == TVariable::ASTRING) {
            StoreInteger(c->bytes, ScalarOf(r.code).width, v->length >= 1 ? static_cast<uint8_t>(TextOrEmpty(*v)[0]) : 0);
            return 0;
        }
        StoreNumber(c->bytes, r.code, v);
        return 0;
    }
    if (depth == 1 && IsRecord(r)) {
        if (instance) {
            uint8_t* image = newImage(r.type->size);
            MarshalInto(engine, r.type, v, image, 0, images);
            c->before = std::make_unique<uint8_t[]>(r.type->size ? r.type->size : 1);
            std::memcpy(c->before.get(), image, r.type->size);
            pass(image);
            c->back = Cell::RECORD;
            return 0;
        }
        void* p = nullptr;
        if (kind == TVariable::STRUCTURE || !DataPointer(v, &p))
            return Refuse(engine, u"A native structure pointer needs an instance of its type");
        pass(p);
        return 0;
    }
    if (depth == 1) {
        const bool number = kind == TVariable::BOOLEAN || kind == TVariable::INTEGER || kind == TVariable::DECIMAL;
        if (r.code != NATIVE_VOID && !IsCharacterCode(r.code) && (number || kind == TVariable::NONE)) {
            // A number in and out through a cell of the parameter's width.
            std::memset(c->out, 0, sizeof c->out);
            if (number) StoreNumber(c->out, r.code, v);
            pass(c->out);
            c->back = Cell::NUMBER;
            return 0;
        }
        void* p = nullptr;
        if (!PointerFor(r, v, &p))
            return Refuse(engine, u"A native pointer parameter needs a text, a byte string or a pointer");
        pass(p);
        return 0;
    }
    if (depth == 2) {
        const bool text = r.code == NATIVE_USHORT || r.code == NATIVE_CHAR16 || r.code == NATIVE_CHAR ||
                          r.code == NATIVE_UCHAR;
        if (!text && r.code != NATIVE_VOID) return 0; // other double pointers: null
        void* initial = kind == TVariable::POINTER ? v->value.pointer : nullptr;
        std::memcpy(c->out, &initial, 8);
        pass(c->out);
        c->back = text ? Cell::TEXT_OUT : Cell::POINTER_OUT;
        return 0;
    }
    // Three levels: the text or pointer itself.
    void* p = nullptr;
    if (kind != TVariable::STRUCTURE) DataPointer(v, &p);
    pass(p);
    return 0;
}

// Afterwards: what the callee changed goes back into the value.
uint32_t CopyBack(ScriptRuntime* engine, Cell* c) {
    TVariable* v = c->value;
    switch (c->back) {
    case Cell::NONE: return 0;
    case Cell::NUMBER: {
        const uint8_t* at = c->out;
        if (uint32_t status = ReleaseVariable(engine, v, false)) return status;
        LoadNumber(v, c->type.code >= NATIVE_CLASS ? NATIVE_INT : c->type.code, at);
        return 0;
    }
    case Cell::TEXT_OUT: {
        void* p;
        std::memcpy(&p, c->out, 8);
        if (uint32_t status = ReleaseVariable(engine, v, false)) return status;
        if (c->type.code == NATIVE_CHAR || c->type.code == NATIVE_UCHAR) *v = p ? static_cast<const char*>(p) : "";
        else *v = p ? static_cast<const char16_t*>(p) : u"";
        return 0;
    }
    case Cell::POINTER_OUT: {
        void* p;
        std::memcpy(&p, c->out, 8);
        if (uint32_t status = ReleaseVariable(engine, v, false)) return status;
        v->Cast(TVariable::POINTER);
        v->value.pointer = p;
        return 0;
    }
    case Cell::RECORD: return UnmarshalFrom(engine, c->type.type, v, c->image.get(), 0, c->before.get());
    }
    return 0;
}

uint32_t StoreReturn(ScriptRuntime* engine, const Resolved& r, const uint8_t* ret, TVariable* result) {
    if (IsPointer(r)) {
        void* p;
        std::memcpy(&p, ret, 8);
        if (r.depth != 1 || r.reference) return 0;
        if (r.code == NATIVE_CHAR || r.code == NATIVE_UCHAR) *result = p ? static_cast<const char*>(p) : "";
        else if (r.code == NATIVE_CHAR16 || r.code == NATIVE_USHORT) *result = p ? static_cast<const char16_t*>(p) : u"";
        return 0;
    }
    if (r.code == NATIVE_VOID) return 0;
    if (IsRecord(r)) return UnmarshalFrom(engine, r.type, result, ret, 0, nullptr);
    if (IsFloating(r.code)) {
        LoadNumber(result, r.code, ret);
        return 0;
    }
    // Integer returns come back widened to a whole register word: read the declared width.
    LoadNumber(result, r.code >= NATIVE_CLASS ? NATIVE_INT : r.code, ret);
    return 0;
}

// Runs the declared defaults of omitted arguments into slots of `defaults`.
uint32_t ApplyDefaults(ScriptRuntime* engine, const MethodSignature* s, TVariable** arguments, uint32_t count,
                       TVariable* defaults, TVariable** out) {
    const uint32_t n = s->inputCount;
    for (uint32_t i = 0; i < n; ++i) {
        out[i] = i < count ? Target(arguments[i]) : nullptr;
        if (out[i]) runtime::PutInteger(&defaults[i], 0); // given: no default goes there
    }
    uint32_t status = 0;
    if (s->code && s->codeCount) {
        uint32_t line = 0;
        status = ExecuteCode(engine, nullptr, defaults, n, s->code, s->code + s->codeCount, nullptr, &line);
    }
    for (uint32_t i = 0; i < n; ++i)
        if (!out[i] && defaults[i].type != TVariable::NONE) out[i] = &defaults[i];
    return status;
}

} // namespace

// ---- Interfaces -----------------------------------------------------------------------------

void MarshalStructure(const ScriptEngine* engine, const NativeTypeResource* type, const TVariable* structure,
                      uint8_t* image) {
    std::memset(image, 0, type->size);
    MarshalInto(engine, type, structure, image, 0, nullptr);
}

uint32_t UnmarshalStructure(ScriptRuntime* engine, const NativeTypeResource* type, TVariable* structure,
                            const uint8_t* image) {
    return UnmarshalFrom(engine, type, structure, image, 0, nullptr);
}

// Arrays of up to this many parameters live on the stack of the call.
constexpr uint32_t INLINE_PARAMETERS = 8;

template <class T> struct CallArray {
    T inlineItems[INLINE_PARAMETERS];
    std::unique_ptr<T[]> heap;
    T* items = inlineItems;
    bool Reserve(uint32_t n) {
        if (n <= INLINE_PARAMETERS) return true;
        heap.reset(new (std::nothrow) T[n]);
        items = heap.get();
        return items != nullptr;
    }
};

uint32_t CallNativeMethod(ScriptRuntime* engine, TVariable* self, TVariable* result, TVariable*,
                          const MethodSignature* s, TVariable** arguments, uint32_t count) {
    auto* b = static_cast<NativeBinding*>(s->nativeFunction);
    const NativeTypeResource* type = b->owner;
    if (!type) // only members of native classes are called through a library (the trace names the method)
        return ReportErrorCode(engine, SCRIPT_UNDEFINED_VARIABLE, u"the native class of a method bound to a library symbol",
                               nullptr, static_cast<int32_t>(s->ownerTypeId), 0);
    if (!LibraryAlive(engine, b)) {
        // Destructors still run: the bindings' own reference keeps the code mapped, and a value
        // that goes after its library must not leak what the native object holds.
        const ScriptResource* d = type->destructorId ? FindResource(engine, type->destructorId) : nullptr;
        if (!d || static_cast<const MethodResource*>(d)->signatures != s) {
            const std::u16string text = std::u16string(type->name ? type->name : u"") + u" member's library is no longer loaded";
            return Refuse(engine, text.c_str());
        }
    }
    self = Target(self);
    if (b->hasThis && (!self || static_cast<uint32_t>(self->type) != type->Id()))
        return Refuse(engine, u"A native member needs an instance of its class");
    const uint32_t n = s->inputCount;
    CallArray<TVariable*> given;
    CallArray<Cell> cells;
    CallArray<void*> values;
    if (!given.Reserve(n) || !cells.Reserve(n) || !values.Reserve(n + 1))
        return ReportWindowsError(engine, VALUE_NO_MEMORY, nullptr, nullptr, 0, 0);
    // Declared defaults of omitted arguments run on a frame of their own.
    std::unique_ptr<TVariable[]> defaults;
    uint32_t status = 0;
    bool omitted = count < n;
    for (uint32_t i = 0; i < n && i < count; ++i) omitted |= !arguments[i];
    if (omitted && s->code && s->codeCount) {
        defaults.reset(new (std::nothrow) TVariable[n]);
        if (!defaults) return ReportWindowsError(engine, VALUE_NO_MEMORY, nullptr, nullptr, 0, 0);
        status = ApplyDefaults(engine, s, arguments, count, defaults.get(), given.items);
    } else {
        for (uint32_t i = 0; i < n; ++i) given.items[i] = i < count ? Target(arguments[i]) : nullptr;
    }
    auto release = [&]() {
        if (defaults)
            for (uint32_t i = 0; i < n; ++i) ReleaseVariable(engine, &defaults[i], false);
    };
    Images images;
    alignas(16) uint8_t thisInline[2][128];
    std::unique_ptr<uint8_t[]> thisHeap;
    uint8_t* thisImage = thisInline[0];
    uint8_t* thisBefore = thisInline[1];
    void* thisPointer = nullptr;
    uint32_t k = 0;
    if (!status && b->hasThis) {
        if (type->size > sizeof thisInline[0]) {
            thisHeap.reset(new (std::nothrow) uint8_t[2 * size_t{type->size}]);
            if (!thisHeap) status = VALUE_NO_MEMORY;
            thisImage = thisHeap.get();
            thisBefore = thisImage + type->size;
        }
        if (!status) {
            std::memset(thisImage, 0, type->size);
            MarshalInto(engine, type, self, thisImage, 0, &images);
            std::memcpy(thisBefore, thisImage, type->size);
            thisPointer = thisImage;
            values.items[k++] = &thisPointer;
        }
    }
    for (uint32_t i = 0; i < n && !status; ++i) {
        const Resolved& r = b->parameters[i];
        status = Convert(engine, r, given.items[i], &cells.items[i], &images);
        values.items[k++] = !IsPointer(r) && IsRecord(r) ? static_cast<void*>(cells.items[i].image.get())
                                                         : static_cast<void*>(cells.items[i].bytes);
    }
    if (status) {
        release();
        return status == VALUE_NO_MEMORY ? ReportWindowsError(engine, status, nullptr, nullptr, 0, 0) : status;
    }
    // The return value: integer returns come widened to a register word, floating ones up to
    // 16 bytes, plain structures at their size.
    alignas(16) uint8_t retInline[64] = {};
    std::unique_ptr<uint8_t[]> retHeap;
    uint8_t* retAt = retInline;
    if (b->cif.rtype->size > sizeof retInline) {
        retHeap.reset(new (std::nothrow) uint8_t[b->cif.rtype->size + 16]());
        if (!retHeap) {
            release();
            return ReportWindowsError(engine, VALUE_NO_MEMORY, nullptr, nullptr, 0, 0);
        }
        retAt = retHeap.get() + (16 - reinterpret_cast<uintptr_t>(retHeap.get()) % 16) % 16;
    }
    ffi_call(&b->cif, reinterpret_cast<void (*)()>(b->function), retAt, values.items);
    if (b->hasThis) status = UnmarshalFrom(engine, type, self, thisImage, 0, thisBefore);
    if (!status && result && s->outputCount) status = StoreReturn(engine, b->result, retAt, result);
    for (uint32_t i = 0; i < n && !status; ++i)
        if (given.items[i]) status = CopyBack(engine, &cells.items[i]);
    release();
    return status ? ReportWindowsError(engine, status, nullptr, nullptr, 0, 0) : 0;
}

namespace {

// A symbol that the library itself defines; null for a name that is missing or that only a
// library it depends on defines (the host granted this library, not its dependencies).
void* OwnExport(HMODULE module, const char* name) {
    void* function = reinterpret_cast<void*>(GetProcAddress(module, name));
    return function && ModuleContainsAddress(module, function) ? function : nullptr;
}

} // namespace

uint32_t BindNativeMethod(HostEngine* engine, MethodSignature* s, const TVariable* library, const char* name) {
    ResourceHandle* node = FindHandle(engine, library);
    if (!node || node->kind != RESOURCE_LIBRARY || !node->system) return ERROR_INVALID_HANDLE;
    auto module = static_cast<HMODULE>(node->system);
    const DefinedVariableResource* owner = s->ownerTypeId ? FindType(engine, s->ownerTypeId) : nullptr;
    const std::string text = name;
    const size_t split = text.rfind("::");
    void* function = OwnExport(module, name);
    if (!function) {
        if (split == std::string::npos) return ERROR_PROC_NOT_FOUND;
        std::vector<std::string> names;
        const std::string className = owner && owner->name ? NativeNameUtf8(owner->name) : text.substr(0, split);
        if (!ComposeNativeNames(engine, s, className, text.substr(split + 2), &names)) return ERROR_PROC_NOT_FOUND;
        for (const std::string& candidate : names)
            if ((function = OwnExport(module, candidate.c_str()))) break;
        if (!function) return ERROR_PROC_NOT_FOUND;
    }
    NativeBindingList* list = ListOf(engine);
    auto* b = list ? new (std::nothrow) NativeBinding() : nullptr;
    if (!b) return VALUE_NO_MEMORY;
    b->function = function;
    b->module = module;
    b->libraryKey = node->key;
    b->hasThis = owner && !(s->flags & SIGNATURE_STATIC);
    b->owner = owner && owner->kind == RESOURCE_NATIVE_TYPE ? static_cast<const NativeTypeResource*>(owner) : nullptr;
    if (!Prepare(engine, s, b)) {
        delete b;
        return NATIVE_BIND_REFUSED;
    }
    if (!HoldModule(list, module)) {
        delete b;
        return GetLastError() ? GetLastError() : ERROR_MOD_NOT_FOUND;
    }
    b->next = list->first;
    list->first = b;
    s->nativeFunction = b;
    return 0;
}

uint32_t LinkNativeSymbol(HostEngine* engine, const TVariable* library, const char16_t* text) {
    const std::u16string x = text ? text : u"";
    const size_t split = x.rfind(u"::");
    ScriptResource* found = nullptr;
    if (split != std::u16string::npos) {
        const std::u16string className = x.substr(0, split);
        ScriptResource* type = FindName(engine->names, className.c_str());
        if (!type || type->kind != RESOURCE_NATIVE_TYPE)
            return ReportErrorCode(engine, SCRIPT_UNDEFINED_VARIABLE, className.c_str(), nullptr, 0, 0);
        found = FindName(static_cast<DefinedVariableResource*>(type)->members, x.substr(split + 2).c_str());
    } else {
        found = FindName(engine->names, x.c_str());
    }
    if (!found) return ReportErrorCode(engine, SCRIPT_UNDEFINED_METHOD_NAME, x.c_str(), nullptr, 0, 0);
    if (found->kind != RESOURCE_MEMBER_METHOD && found->kind != RESOURCE_STATIC_METHOD)
        return ReportErrorCode(engine, SCRIPT_INVALID_PARAMETER, x.c_str(), nullptr, 0, 0);
    auto* method = static_cast<MethodResource*>(found);
    if (!method->signatures) return ReportErrorCode(engine, SCRIPT_UNDEFINED_METHOD_NAME, x.c_str(), nullptr, 0, 0);
    const std::string name = NativeNameUtf8(x.c_str());
    bool bound = false;
    for (MethodSignature* s = method->signatures; s; s = s->next) {
        auto* b = static_cast<NativeBinding*>(s->nativeFunction);
        if (b && LibraryAlive(engine, b)) {
            bound = true;
            continue;
        }
        void* before = s->nativeFunction;
        s->nativeFunction = nullptr;
        if (uint32_t status = BindNativeMethod(engine, s, library, name.c_str())) {
            s->nativeFunction = before;
            if (status == NATIVE_BIND_REFUSED) {
                const std::u16string why = x + u" passes a class by value or a type that cannot be passed";
                return ReportErrorCode(engine, SCRIPT_INVALID_PARAMETER, why.c_str(), nullptr, 0, 0);
            }
            return ReportWindowsError(engine, status, x.c_str(), nullptr, 0, 0);
        }
        bound = true;
    }
    return bound ? 0 : ReportErrorCode(engine, SCRIPT_SYMBOL_NOT_BOUND, x.c_str(), nullptr, 0, 0);
}

void InstallNativeCalls(HostEngine* engine) {
    engine->nativeCall = CallNativeMethod;
}

void ReleaseNativeBindings(HostEngine* engine) {
    NativeBindingList* list = engine->nativeBindings;
    if (!list) return;
    while (NativeBinding* b = list->first) {
        list->first = b->next;
        delete b;
    }
    while (Module* m = list->modules) {
        list->modules = m->next;
        FreeLibrary(m->handle);
        delete m;
    }
    delete list;
    engine->nativeBindings = nullptr;
}
