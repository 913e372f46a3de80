// The compiled-script file writer.
#include "script/compiler/compiled_file.h"

#include "packwell.h"
#include "platform/beneath.h"
#include "script/compiler/opcodes.h"
#include "script/compiler/report.h"
#include "script/compiler/source.h"
#include "script/value/diagnostics.h"
#include "shared/fileutil.h"

#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

constexpr uint32_t NAMESPACE_MISSING = 42;
constexpr uint16_t FORMAT_NUMBER = 1, LANGUAGE_MAJOR = 1, LANGUAGE_MINOR = 11;
constexpr int64_t NONE = -1;
constexpr uint32_t NO_METHOD = 0xFFFFFFFFu;
constexpr size_t RECORD_SIZE = 40, SECTION_HEAD_SIZE = 16, METHOD_HEAD_SIZE = 56;
constexpr uint32_t TYPE_FLAG_BITS = 0xC0000000u; // by reference, optional
constexpr int MAX_MEMBER_DEPTH = 1024;           // types nested in types (far above what declarations allow)

using Bytes = std::vector<uint8_t>;

void Put(Bytes* out, const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    out->insert(out->end(), p, p + n);
}
void Put16(Bytes* out, uint16_t v) {
    const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    Put(out, b, 2);
}
void Put32(Bytes* out, uint32_t v) {
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    Put(out, b, 4);
}
void Put64(Bytes* out, uint64_t v) {
    Put32(out, static_cast<uint32_t>(v));
    Put32(out, static_cast<uint32_t>(v >> 32));
}
void PutZeros(Bytes* out, size_t n) {
    out->insert(out->end(), n, 0);
}
size_t RoundUp4(size_t n) {
    return (n + 3) & ~size_t{3};
}

// A string pool: each distinct string once, at the offset where it was first added.  The keys
// view the compiled script's own texts, which outlive the writer.
template <class Unit> struct StringPool {
    Bytes bytes;
    std::unordered_map<std::basic_string_view<Unit>, int64_t> offsets;

    int64_t Add(const Unit* text) {
        if (!text) return NONE;
        const std::basic_string_view<Unit> view(text);
        auto [it, added] = offsets.try_emplace(view, static_cast<int64_t>(bytes.size()));
        if (added) Put(&bytes, text, (view.size() + 1) * sizeof(Unit));
        return it->second;
    }
};

// Byte strings: a 32-bit total length (counting its own 4 bytes) and the bytes.
struct BytePool {
    Bytes bytes;
    std::unordered_map<std::string_view, int64_t> offsets;

    int64_t Add(const uint8_t* block) {
        if (!block) return NONE;
        uint32_t total = 0;
        std::memcpy(&total, block, 4);
        if (total < 4) total = 4;
        const std::string_view view(reinterpret_cast<const char*>(block), total);
        auto [it, added] = offsets.try_emplace(view, static_cast<int64_t>(bytes.size()));
        if (added) Put(&bytes, block, total);
        return it->second;
    }
};

// Dense numbers for ids, in the order they are met.
struct Numbering {
    std::unordered_map<uint32_t, uint32_t> numbers;
    uint32_t first;
    uint32_t Get(uint32_t id) {
        auto [it, added] = numbers.try_emplace(id, first + static_cast<uint32_t>(numbers.size()));
        return it->second;
    }
    uint32_t Count() const { return static_cast<uint32_t>(numbers.size()); }
};

bool IsRecordedConstant(uint32_t kind) {
    return kind == CONSTANT_INT32 || kind == CONSTANT_INT64 || kind == CONSTANT_ASTRING || kind == CONSTANT_WSTRING ||
           kind == CONSTANT_STRUCTURE;
}

uint64_t Word64(const uint32_t* code, size_t at) {
    return code[at] | static_cast<uint64_t>(code[at + 1]) << 32;
}
void SetWord64(uint32_t* code, size_t at, int64_t value) {
    code[at] = static_cast<uint32_t>(value);
    code[at + 1] = static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32);
}
template <class T> const T* AddressOf(uint64_t address) {
    return reinterpret_cast<const T*>(static_cast<uintptr_t>(address));
}

class Writer {
public:
    explicit Writer(ScriptEngine* engine) : engine_(engine) {}

    // The whole file in memory; 0 or a reported error.
    uint32_t Build(Bytes* file);

private:
    uint32_t NumberNamespaces();
    uint32_t NamedRecords(WStrAVLTree* node, Bytes* out, int depth);
    void ConstantRecord(const char16_t* name, const ConstantResource* constant, Bytes* out);
    void TypeRecord(const DefinedVariableResource* type, Bytes* out);
    uint32_t MethodRecords(UInt32AVLTree* node, Bytes* out);
    uint32_t MethodRecord(const MethodResource* method, const MethodSignature* signature, Bytes* out);
    uint32_t TransformCode(const MethodSignature* signature);
    void Section(Bytes* file, char tag, const Bytes& content, bool last);

    uint32_t TypeWord(uint32_t word) {
        const uint32_t id = word & ~TYPE_FLAG_BITS;
        return IsUserTypeWord(id) ? types_.Get(id) | (word & TYPE_FLAG_BITS) : word;
    }
    int64_t Literal(uint32_t kind, uint64_t address) {
        if (!address) return NONE;
        switch (kind) {
        case OP_SET_ASTRING: case OP_DEFAULT_ASTRING: return a_.Add(AddressOf<char>(address));
        case OP_SET_BSTRING: case OP_DEFAULT_BSTRING: return b_.Add(AddressOf<uint8_t>(address));
        default: return w_.Add(AddressOf<char16_t>(address));
        }
    }

    static void VisitLabel(void* context, size_t at);
    static void VisitItem(void* context, char item, size_t start, size_t end);

    ScriptEngine* engine_;
    StringPool<char> a_;
    StringPool<char16_t> w_, o_;
    BytePool b_;
    Numbering resources_{{}, 0};
    Numbering types_{{}, COMPILED_FILE_FIRST_TYPE_NUMBER};
    std::vector<uint32_t> scratch_; // the transformed code of one signature
    uint32_t opcode_ = 0;           // of the instruction being transformed
};

uint32_t Writer::NumberNamespaces() {
    static const struct {
        uint32_t flag;
        const char16_t* name;
    } NAMESPACES[] = {{NAMESPACE_SYSTEM, u"System"},
                      {NAMESPACE_WENDAL, u"Wendal"},
                      {NAMESPACE_WENDAL, u"TVariable"},
                      {NAMESPACE_MATH, u"Math"},
                      {NAMESPACE_CRYPT, u"Crypt"}};
    for (const auto& n : NAMESPACES) {
        if (!(engine_->namespaceFlags & n.flag)) continue;
        const ScriptResource* found = FindName(engine_->names, n.name);
        if (!found || found->kind != RESOURCE_VARIABLE_TYPE)
            return ReportErrorCode(engine_, NAMESPACE_MISSING, engine_->sourceName, n.name, 0, 0);
        types_.Get(found->Id());
    }
    return 0;
}

void Writer::ConstantRecord(const char16_t* name, const ConstantResource* constant, Bytes* out) {
    const uint32_t owner = IsUserTypeWord(constant->ownerId) ? types_.Get(constant->ownerId) : constant->ownerId;
    const uint32_t number = resources_.Get(constant->Id());
    const int64_t nameOffset = w_.Add(name);
    const int64_t commentOffset = o_.Add(constant->constantComment);
    int64_t value = 0;
    switch (constant->kind) {
    case CONSTANT_INT32: value = constant->value.int32; break;
    case CONSTANT_INT64: value = constant->value.int64; break;
    case CONSTANT_ASTRING: value = a_.Add(static_cast<const char*>(constant->value.text)); break;
    default: value = w_.Add(static_cast<const char16_t*>(constant->value.text)); break;
    }
    out->push_back('C');
    out->push_back(static_cast<uint8_t>(constant->kind));
    PutZeros(out, 6);
    Put32(out, owner);
    Put32(out, number);
    Put64(out, static_cast<uint64_t>(nameOffset));
    Put64(out, static_cast<uint64_t>(commentOffset));
    Put64(out, static_cast<uint64_t>(value));
}

void Writer::TypeRecord(const DefinedVariableResource* type, Bytes* out) {
    const uint32_t number = types_.Get(type->Id());
    const uint32_t base = TypeWord(type->baseTypeId);
    const uint32_t initializer = type->initializerId ? resources_.Get(type->initializerId) : NO_METHOD;
    const uint32_t constructor = type->constructorId ? resources_.Get(type->constructorId) : NO_METHOD;
    const bool shown = (type->state & STATE_PUBLIC) != 0;
    const int64_t nameOffset = shown ? w_.Add(type->name) : NONE;
    const int64_t commentOffset = shown ? o_.Add(type->comment) : NONE;
    out->push_back(type->kind == RESOURCE_NATIVE_TYPE ? 'N' : 'V');
    PutZeros(out, 3);
    Put32(out, number);
    Put32(out, base);
    Put32(out, initializer);
    Put32(out, constructor);
    Put32(out, 0);
    Put64(out, static_cast<uint64_t>(nameOffset));
    Put64(out, static_cast<uint64_t>(commentOffset));
}

uint32_t Writer::NamedRecords(WStrAVLTree* node, Bytes* out, int depth) {
    if (!node) return 0;
    if (depth > MAX_MEMBER_DEPTH) return ReportErrorCode(engine_, SCRIPT_GENERIC_FAULT, nullptr, nullptr, 0, 0);
    if (uint32_t status = NamedRecords(node->left, out, depth)) return status;
    const NamedResource* named = static_cast<const NamedResource*>(node);
    const ScriptResource* resource = named->resource;
    if (IsRecordedConstant(resource->kind) && (resource->state & STATE_PUBLIC)) {
        ConstantRecord(named->key, static_cast<const ConstantResource*>(resource), out);
    } else if (IsTypeResource(resource) && resource->state != STATE_BY_NAME) {
        const DefinedVariableResource* type = static_cast<const DefinedVariableResource*>(resource);
        TypeRecord(type, out);
        if (uint32_t status = NamedRecords(type->members, out, depth + 1)) return status;
    }
    return NamedRecords(node->right, out, depth);
}

void Writer::VisitLabel(void* context, size_t at) {
    Writer* self = static_cast<Writer*>(context);
    uint32_t* code = self->scratch_.data();
    const uint64_t address = Word64(code, at);
    SetWord64(code, at, address ? self->w_.Add(AddressOf<char16_t>(address)) : NONE);
}

void Writer::VisitItem(void* context, char item, size_t start, size_t end) {
    Writer* self = static_cast<Writer*>(context);
    uint32_t* code = self->scratch_.data();
    const size_t count = self->scratch_.size();
    size_t next = 0;
    switch (item) {
    case 'W': case 'R': case 'T':
        VisitOperandLabels(code, count, start, &next, VisitLabel, self);
        break;
    case 'I':
        for (size_t at = start; at < end; at = next) VisitOperandLabels(code, count, at, &next, VisitLabel, self);
        break;
    case 'S': {
        const uint32_t entries = code[start];
        size_t at = 0;
        VisitOperandLabels(code, count, start + 2, &at, VisitLabel, self);
        for (uint32_t i = 0; i < entries; ++i) {
            const uint32_t kind = code[at];
            if (kind >= OP_SET_ASTRING && kind <= OP_SET_STRUCTURE)
                SetWord64(code, at + 2, self->Literal(kind, Word64(code, at + 2)));
            else if (kind == OP_SET_CONSTANT)
                code[at + 2] = self->resources_.Get(code[at + 2]);
            at += CaseEntryWords(kind);
        }
        break;
    }
    case 'a':
        SetWord64(code, start, self->Literal(self->opcode_, Word64(code, start)));
        break;
    case 'c':
        if (self->opcode_ == OP_SET_CONSTANT || self->opcode_ == OP_DEFAULT_CONSTANT)
            code[start] = self->resources_.Get(code[start]);
        break;
    case 't':
        code[start] = self->TypeWord(code[start]);
        break;
    default:
        break;
    }
}

uint32_t Writer::TransformCode(const MethodSignature* signature) {
    const size_t count = static_cast<size_t>(signature->codeCount);
    scratch_.assign(signature->code, signature->code + (signature->code ? count : 0));
    for (size_t at = 0; at < scratch_.size();) {
        opcode_ = scratch_[at];
        size_t next = 0;
        const uint32_t status = VisitInstruction(scratch_.data(), scratch_.size(), at, &next, VisitItem, this);
        if (status == SCRIPT_UNKNOWN_STATEMENT)
            return ReportErrorCode(engine_, status, nullptr, nullptr, static_cast<int32_t>(opcode_), 0);
        if (status) return ReportErrorCode(engine_, status, nullptr, nullptr, 0, 0);
        at = next;
    }
    return 0;
}

uint32_t Writer::MethodRecord(const MethodResource* method, const MethodSignature* s, Bytes* out) {
    const uint32_t number = resources_.Get(method->Id());
    const uint32_t owner = types_.Get(s->ownerTypeId);
    std::vector<uint32_t> inputs(s->inputCount), outputs(s->outputCount);
    for (uint16_t i = 0; i < s->inputCount; ++i) inputs[i] = TypeWord(s->inputTypes[i]);
    for (uint16_t i = 0; i < s->outputCount; ++i) outputs[i] = TypeWord(s->outputTypes[i]);
    const bool isPublic = (s->flags & SIGNATURE_PUBLIC) != 0;
    const int64_t nameOffset = isPublic ? w_.Add(method->name) : 0;
    const int64_t commentOffset = isPublic ? o_.Add(s->comment) : 0;
    std::vector<int64_t> names;
    if (isPublic) {
        const char16_t* name = s->parameterNames;
        for (uint16_t i = 0; i < s->inputCount; ++i) {
            names.push_back(name ? o_.Add(name) : NONE);
            if (name) name += std::char_traits<char16_t>::length(name) + 1;
        }
    }
    if (uint32_t status = TransformCode(s)) return status;
    const bool slots = s->inputSlots != nullptr;
    const size_t length = METHOD_HEAD_SIZE + 4 * (inputs.size() + outputs.size() + (slots ? inputs.size() : 0)) +
                          8 * names.size() + 4 * scratch_.size();
    Put64(out, length);
    out->push_back('M');
    out->push_back(0);
    Put16(out, static_cast<uint16_t>(s->flags));
    Put16(out, s->inputCount);
    Put16(out, s->outputCount);
    Put16(out, s->plainInputCount);
    Put16(out, 0);
    Put32(out, owner);
    Put32(out, number);
    Put32(out, s->frameSize);
    Put64(out, scratch_.size());
    Put64(out, static_cast<uint64_t>(nameOffset));
    Put64(out, static_cast<uint64_t>(commentOffset));
    for (uint32_t w : inputs) Put32(out, w);
    for (uint32_t w : outputs) Put32(out, w);
    for (uint16_t i = 0; slots && i < s->inputCount; ++i) Put32(out, s->inputSlots[i]);
    for (int64_t n : names) Put64(out, static_cast<uint64_t>(n));
    for (uint32_t w : scratch_) Put32(out, w);
    return 0;
}

uint32_t Writer::MethodRecords(UInt32AVLTree* node, Bytes* out) {
    if (!node) return 0;
    if (uint32_t status = MethodRecords(node->left, out)) return status;
    const ScriptResource* resource = static_cast<const ScriptResource*>(node);
    if (resource->kind == RESOURCE_MEMBER_METHOD || resource->kind == RESOURCE_STATIC_METHOD) {
        const MethodResource* method = static_cast<const MethodResource*>(resource);
        for (const MethodSignature* s = method->signatures; s; s = s->next)
            if (uint32_t status = MethodRecord(method, s, out)) return status;
    }
    return MethodRecords(node->right, out);
}

// A section at the file's end (which is at a multiple of 4): head and content; the padding to
// the rounded length is written only when another section follows.
void Writer::Section(Bytes* file, char tag, const Bytes& content, bool last) {
    const size_t length = RoundUp4(SECTION_HEAD_SIZE + content.size());
    Put64(file, length);
    file->push_back(static_cast<uint8_t>(tag));
    PutZeros(file, 7);
    Put(file, content.data(), content.size());
    if (!last) PutZeros(file, length - SECTION_HEAD_SIZE - content.size());
}

uint32_t Writer::Build(Bytes* file) {
    file->assign(COMPILED_FILE_HEADER_SIZE, 0);
    if (uint32_t status = NumberNamespaces()) return status;
    Bytes records;
    if (uint32_t status = NamedRecords(engine_->names, &records, 0)) return status;
    Bytes methods;
    if (uint32_t status = MethodRecords(engine_->resources, &methods)) return status;
    const bool anyPool = !a_.bytes.empty() || !w_.bytes.empty() || !b_.bytes.empty() || !o_.bytes.empty();
    if (!records.empty()) Section(file, 'N', records, methods.empty() && !anyPool);
    Put(file, methods.data(), methods.size());
    // The pools, each followed by another section or not.
    Bytes compressed;
    if (!o_.bytes.empty()) {
        const long long length = static_cast<long long>(o_.bytes.size());
        compressed.resize(8 + static_cast<size_t>(length + length / 5 + 20));
        long long streamLength = 0;
        if (uint32_t status = CPackwell::CompressBuffer(o_.bytes.data(), length, compressed.data() + 8,
                                                        static_cast<long long>(compressed.size() - 8), &streamLength,
                                                        false))
            return ReportWindowsError(engine_, status, nullptr, nullptr, 0, 0);
        compressed.resize(8 + static_cast<size_t>(streamLength));
        for (int i = 0; i < 8; ++i) compressed[i] = static_cast<uint8_t>(static_cast<uint64_t>(length) >> (8 * i));
    }
    const Bytes* sections[] = {&a_.bytes, &w_.bytes, &b_.bytes, &compressed};
    const char tags[] = {'A', 'W', 'B', 'O'};
    for (int i = 0; i < 4; ++i) {
        if (sections[i]->empty()) continue;
        bool last = true;
        for (int j = i + 1; j < 4; ++j) last = last && sections[j]->empty();
        Section(file, tags[i], *sections[i], last);
    }
    // The header.
    uint64_t version = 0;
    if (const EngineParameter* entry = FindEngineParameter(engine_, PARAMETER_SCRIPT_VERSION))
        version = static_cast<uint64_t>(entry->integer);
    Bytes header;
    Put(&header, "cwdX", 4);
    Put16(&header, FORMAT_NUMBER);
    Put16(&header, 0);
    Put16(&header, LANGUAGE_MAJOR);
    Put16(&header, LANGUAGE_MINOR);
    Put32(&header, engine_->namespaceFlags);
    Put32(&header, resources_.Count());
    Put32(&header, types_.Count());
    Put64(&header, version);
    Put64(&header, RoundUp4(file->size()));
    std::memcpy(file->data(), header.data(), header.size());
    return 0;
}

// Writes the bytes to "<path>.tmp" and renames that over the path; the temporary file is
// removed on every failure.
uint32_t WriteReplacing(ScriptEngine* engine, const char16_t* path, const Bytes& bytes) {
    const std::u16string target(path);
    const std::u16string temporary = target + u".tmp";
    HANDLE file = nullptr;
    if (DWORD status = FileOpen(temporary.c_str(), CREATE_ALWAYS, 1, &file))
        return ReportWindowsError(engine, status, path, nullptr, 0, 0);
    DWORD status = FileWrite(file, bytes.data(), static_cast<int64_t>(bytes.size()));
    if (!status) status = FileFlush(file);
    const DWORD closed = HandleClose(file);
    if (!status) status = closed;
    if (!status) {
        const size_t split = target.rfind(u'/');
        const std::u16string folder = split == std::u16string::npos ? u"." : split == 0 ? u"/" : target.substr(0, split);
        const std::u16string name = split == std::u16string::npos ? target : target.substr(split + 1);
        const std::u16string temporaryName = name + u".tmp";
        HANDLE directory = OpenDirectoryW(folder.c_str());
        if (directory == INVALID_HANDLE_VALUE) {
            status = GetLastError();
        } else {
            if (!MoveFileExBeneathW(directory, temporaryName.c_str(), name.c_str(), MOVEFILE_REPLACE_EXISTING))
                status = GetLastError();
            CloseHandle(directory);
        }
    }
    if (status) {
        FileDelete(temporary.c_str());
        return ReportWindowsError(engine, status, path, nullptr, 0, 0);
    }
    return 0;
}

} // namespace

uint32_t WriteCompiledFile(ScriptEngine* engine, const char16_t* path) {
    Bytes file;
    try {
        Writer writer(engine);
        if (uint32_t status = writer.Build(&file)) return status;
    } catch (const std::bad_alloc&) {
        return ReportWindowsError(engine, NO_MEMORY, nullptr, nullptr, 0, 0);
    }
    return WriteReplacing(engine, path, file);
}
