// The opcode table, the walker and the listing of compiled code.
#include "script/compiler/opcodes.h"

#include "script/value/diagnostics.h"
#include "script/value/scanner.h"
#include "shared/utf.h"

#include <array>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Describes compiled instructions as an opcode word followed by items spelled out in layout
// letters, and uses that one table to measure, visit and print code. BuildTable fills the table
// from OPERATORS and ENTRIES; WalkInstruction then follows a layout letter by letter, with
// SkipOperandAt and SkipSwitch finding the end of items whose size depends on their content. The
// printing functions do no bounds checks of their own, so ListCode walks an instruction to its end
// before it prints it. Positions are word indexes into the code. AppendPathOperand writes the
// packed paths that ReadSteps reads, so the two must change together.
struct OperatorName {
    uint32_t value;
    // Indexed by form, which is also the distance from value: the three forms of an operator are
    // three consecutive opcodes.
    const char* names[3];
};

constexpr OperatorName OPERATORS[] = {
    {OP_EQUAL, {"EQUAL", "EQUAL_LEFT", "EQUAL_RIGHT"}},
    {OP_NOT_EQUAL, {"NOT_EQUAL", "NOT_EQUAL_LEFT", "NOT_EQUAL_RIGHT"}},
    {OP_LESS, {"LESS", "LESS_LEFT", "LESS_RIGHT"}},
    {OP_LESS_EQUAL, {"LESS_EQUAL", "LESS_EQUAL_LEFT", "LESS_EQUAL_RIGHT"}},
    {OP_GREATER, {"GREATER", "GREATER_LEFT", "GREATER_RIGHT"}},
    {OP_GREATER_EQUAL, {"GREATER_EQUAL", "GREATER_EQUAL_LEFT", "GREATER_EQUAL_RIGHT"}},
    {OP_LOGICAL_AND, {"LOGICAL_AND", "LOGICAL_AND_LEFT", "LOGICAL_AND_RIGHT"}},
    {OP_LOGICAL_OR, {"LOGICAL_OR", "LOGICAL_OR_LEFT", "LOGICAL_OR_RIGHT"}},
    {OP_ADD, {"ADD", "ADD_LEFT", "ADD_RIGHT"}},
    {OP_SUBTRACT, {"SUBTRACT", "SUBTRACT_LEFT", "SUBTRACT_RIGHT"}},
    {OP_MULTIPLY, {"MULTIPLY", "MULTIPLY_LEFT", "MULTIPLY_RIGHT"}},
    {OP_DIVIDE, {"DIVIDE", "DIVIDE_LEFT", "DIVIDE_RIGHT"}},
    {OP_MODULO, {"MODULO", "MODULO_LEFT", "MODULO_RIGHT"}},
    {OP_BIT_AND, {"BIT_AND", "BIT_AND_LEFT", "BIT_AND_RIGHT"}},
    {OP_BIT_OR, {"BIT_OR", "BIT_OR_LEFT", "BIT_OR_RIGHT"}},
    {OP_BIT_XOR, {"BIT_XOR", "BIT_XOR_LEFT", "BIT_XOR_RIGHT"}},
    {OP_SHIFT_LEFT, {"SHIFT_LEFT", "SHIFT_LEFT_LEFT", "SHIFT_LEFT_RIGHT"}},
    {OP_SHIFT_RIGHT, {"SHIFT_RIGHT", "SHIFT_RIGHT_LEFT", "SHIFT_RIGHT_RIGHT"}},
};

struct Entry {
    uint32_t value;
    const char* mnemonic;
    const char* layout;
};

// The values index the table without a check, so a new entry must not exceed OP_LAST. Example:
// "lmnjI" is a line word, a method word, a counts word, a jump word and then as many operands as
// the counts word says.
constexpr Entry ENTRIES[] = {
    {1, "CALL", "lmnI"},
    {2, "CALL_JUMP_ON_ERROR", "lmnjI"},
    {3, "CALL_JUMP_ON_SUCCESS", "lmnjI"},
    {4, "CALL_NAMED", "lnTI"},
    {5, "CALL_NAMED_JUMP_ON_ERROR", "lnjTI"},
    {6, "CALL_NAMED_JUMP_ON_SUCCESS", "lnjTI"},
    {7, "CALL_NAMED_IN_CLASS", "lncTI"},
    {8, "CALL_NAMED_IN_CLASS_JUMP_ON_ERROR", "lncjTI"},
    {9, "CALL_NAMED_IN_CLASS_JUMP_ON_SUCCESS", "lncjTI"},
    {10, "CALL_METHOD", "lmnWI"},
    {11, "CALL_INITIALIZER", "lmnWI"},
    {12, "CALL_BASE_CONSTRUCTOR", "lmnWI"},
    {13, "CALL_METHOD_JUMP_ON_ERROR", "lmnjWI"},
    {14, "CALL_METHOD_JUMP_ON_SUCCESS", "lmnjWI"},
    {15, "GET_LENGTH", "WR"},
    {16, "GET_TYPE", "WR"},
    {17, "GET_INDEX", "WR"},
    {18, "GET_LABEL", "WR"},
    {20, "GET_REFERENCE", "WW"},
    {25, "JUMP", "j"},
    {26, "RETURN", ""},
    {27, "RAISE", "l"},
    {28, "JUMP_IF_FALSE", "jR"},
    {29, "JUMP_IF_TRUE", "jR"},
    {30, "SWITCH", "S"},
    {31, "AND_JUMP", "jWR"},
    {32, "AND_JUMP_SELF", "jW"},
    {33, "OR_JUMP", "jWR"},
    {34, "OR_JUMP_SELF", "jW"},
    {37, "SET_NULL", "W"},
    {38, "SET_BOOLEAN", "Wb"},
    {39, "SET_INT32", "Wd"},
    {40, "SET_INT64", "Wq"},
    {41, "SET_FLOAT", "Wf"},
    {42, "SET_DOUBLE", "Wg"},
    {43, "SET_DATE", "Wu"},
    {44, "SET_UTC_TIME", "WF"},
    {45, "SET_ASTRING", "Wa"},
    {46, "SET_WSTRING", "Wa"},
    {47, "SET_BSTRING", "Wa"},
    {48, "SET_STRUCTURE", "Wa"},
    {49, "SET_CONSTANT", "Wc"},
    {51, "DEFAULT_BOOLEAN", "ib"},
    {52, "DEFAULT_INT32", "id"},
    {53, "DEFAULT_INT64", "iq"},
    {55, "DEFAULT_DOUBLE", "ig"},
    {56, "DEFAULT_DATE", "iu"},
    {58, "DEFAULT_ASTRING", "ia"},
    {59, "DEFAULT_WSTRING", "ia"},
    {60, "DEFAULT_BSTRING", "ia"},
    {61, "DEFAULT_STRUCTURE", "ia"},
    {62, "DEFAULT_CONSTANT", "ic"},
    {64, "ASSIGN", "WR"},
    {92, "PRE_INCREMENT", "W"},
    {93, "POST_INCREMENT", "RW"},
    {94, "PRE_DECREMENT", "W"},
    {95, "POST_DECREMENT", "RW"},
    {114, "NOT", "WR"},
    {115, "NOT_SELF", "W"},
    {116, "INVERT", "WR"},
    {117, "INVERT_SELF", "W"},
    {118, "NEGATE", "WR"},
    {119, "NEGATE_SELF", "W"},
    {141, "DECLARE", "tW"},
    {142, "CONSTRUCT_THIS", "t"},
    {144, "SYSTEM_CREATE_FILE", ""},
    {145, "SYSTEM_READ_FILE", ""},
    {146, "SYSTEM_WRITE_FILE", ""},
    {147, "SYSTEM_SET_FILE_POINTER", ""},
    {148, "SYSTEM_SET_END_OF_FILE", ""},
    {149, "SYSTEM_GET_FILE_TIME", ""},
    {150, "SYSTEM_GET_TEMP_PATH", ""},
    {151, "SYSTEM_MESSAGE_BOX", ""},
    {152, "SYSTEM_REPORT_EVENT", ""},
    {153, "SYSTEM_LOAD_LIBRARY", ""},
    {154, "SYSTEM_LINK_SYMBOL", ""},
    {155, "SYSTEM_SOCKET_CONNECT", ""},
    {157, "SYSTEM_SOCKET_RECEIVE", ""},
    {158, "SYSTEM_SOCKET_SEND", ""},
    {159, "SYSTEM_SOCKET_GET_INFO", ""},
    {176, "WENDAL_ADD_DEFINED_VARIABLE", ""},
    {180, "WENDAL_ADD_METHOD", ""},
    {182, "WENDAL_IS_DEFINED", ""},
    {192, "MATH_COS", ""},
    {193, "MATH_SIN", ""},
    {194, "MATH_POWER", ""},
    {208, "CRYPT_RANDOMIZE", ""},
    {209, "CRYPT_INITIALIZE_KEY", ""},
    {210, "CRYPT_TRANSFORM", ""},
    {211, "CRYPT_EXPORT_KEY", ""},
};

using Table = std::array<OpcodeInfo, OP_LAST + 1>;

Table BuildTable() {
    Table table{};
    // A null mnemonic marks a value as no opcode; whatever neither list fills below stays that way
    // and is refused by IsValidOpcode.
    for (OpcodeInfo& info : table) info = {nullptr, ""};
    for (const Entry& e : ENTRIES) table[e.value] = {e.mnemonic, e.layout};
    // Layouts of the three operator forms: a written operand and two read ones, then the two short
    // forms with one operand of each sort, which differ in the order of the operands.
    static const char* const FORMS[3] = {"WRR", "WR", "RW"};
    for (const OperatorName& op : OPERATORS)
        for (uint32_t form = 0; form < 3; ++form) table[op.value + form] = {op.names[form], FORMS[form]};
    return table;
}

const Table& OpcodeTable() {
    // A local static is built on the first call, and the language guarantees that this happens
    // once even when several threads arrive together.
    static const Table table = BuildTable();
    return table;
}

const OpcodeInfo INVALID = {nullptr, ""};

// Declared ahead because SkipPath and SkipOperandAt call each other: a key step holds a whole
// operand, which may be a path again.
uint32_t SkipOperandAt(const uint32_t* code, size_t end, size_t position, size_t* next, int depth);

// Reads the step codes of the path whose head word is at `position`; the data start at *data.
uint32_t ReadSteps(const uint32_t* code, size_t end, size_t position, std::basic_string<uint32_t>* steps,
                   size_t* data) {
    // The codes are taken byte by byte, as AppendPathOperand stores them, so reader and writer
    // agree without regard to the byte order within a word.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(code + position + 1);
    // Needs position < end, which SkipOperandAt has checked; otherwise the unsigned subtraction
    // would wrap.
    const size_t available = (end - position - 1) * 4;
    for (size_t b = 0;; ++b) {
        if (b >= available) return SCAN_END_OF_TEXT;
        for (int k = 0; k < 4; ++k) {
            // Four codes to a byte, lowest bits first: byte 0 holds steps 0 to 3, with step 1 in
            // bits 2 and 3.
            const uint32_t stepCode = (bytes[b] >> (2 * k)) & 3u;
            // The data begin at the next whole word after the one with the end code. With 3 steps
            // the end code is in byte 0 and the data start at position + 2; with 16 steps it is in
            // byte 4, so they start at position + 3.
            if (stepCode == STEP_END) {
                *data = position + 1 + b / 4 + 1;
                return 0;
            }
            if (steps) steps->push_back(stepCode);
        }
    }
}

// Adds up the data of the steps in order: a key is a nested operand of its own length, an index or
// a label takes two words. *next is written on success only.
uint32_t SkipPath(const uint32_t* code, size_t end, size_t position, size_t* next, int depth) {
    std::basic_string<uint32_t> steps;
    size_t at = 0;
    if (uint32_t status = ReadSteps(code, end, position, &steps, &at)) return status;
    for (uint32_t step : steps) {
        if (step == STEP_KEY) {
            // Passing at as both start and result works because the start is taken by value. The
            // greater depth bounds the recursion on deeply nested keys.
            if (uint32_t status = SkipOperandAt(code, end, at, &at, depth + 1)) return status;
        } else {
            at += 2;
        }
    }
    // The two-word steps advance without a check, so this one catches a path whose data run past
    // the end; a key step beyond the end is already refused by SkipOperandAt.
    if (at > end) return SCAN_END_OF_TEXT;
    *next = at;
    return 0;
}

uint32_t SkipOperandAt(const uint32_t* code, size_t end, size_t position, size_t* next, int depth) {
    // Nesting deeper than MAX_OPERAND_DEPTH gives the same status as truncated code.
    if (position >= end || depth > MAX_OPERAND_DEPTH) return SCAN_END_OF_TEXT;
    // Without the path bit the operand is just its head word.
    if (!(code[position] & OPERAND_PATH)) {
        *next = position + 1;
        return 0;
    }
    return SkipPath(code, end, position, next, depth);
}

// Words of a fixed-size layout item; 0 for operands and the call lists.
size_t ItemWords(char item) {
    switch (item) {
    case 'q': case 'g': case 'F': case 'a': return 2;
    case 'W': case 'R': case 'T': case 'I': case 'S': return 0;
    // The other letters are one word each, including b, whose value uses only the low byte of its
    // word.
    default: return 1;
    }
}

// A switch is the entry count, one further word, the operand switched on, and then the entries,
// whose lengths depend on their kinds.
uint32_t SkipSwitch(const uint32_t* code, size_t end, size_t position, size_t* next) {
    if (end - position < 2) return SCAN_END_OF_TEXT;
    const uint32_t entries = code[position];
    size_t at = position + 2;
    if (uint32_t status = SkipOperandAt(code, end, at, &at, 0)) return status;
    for (uint32_t i = 0; i < entries; ++i) {
        if (at >= end) return SCAN_END_OF_TEXT;
        const uint32_t words = CaseEntryWords(code[at]);
        // An unknown kind has no known length, so the entries after it could not be found.
        if (words == 0) return SCRIPT_UNKNOWN_RESOURCE;
        // Written as a subtraction because at never exceeds end here, whereas at + words could in
        // principle overflow. Since an entry has at least two words, a huge entry count ends here
        // rather than looping on.
        if (end - at < words) return SCAN_END_OF_TEXT;
        at += words;
    }
    *next = at;
    return 0;
}

// Walks the layout of the instruction whose opcode is at position; `visit` (may be null) is
// called with each item and the position of its first word.
template <class Visit>
uint32_t WalkInstruction(const uint32_t* code, size_t end, size_t position, size_t* next, Visit&& visit) {
    const uint32_t opcode = code[position];
    if (!IsValidOpcode(opcode)) return SCRIPT_UNKNOWN_STATEMENT;
    size_t at = position + 1;
    uint32_t counts = 0;
    for (const char* item = GetOpcodeInfo(opcode).layout; *item; ++item) {
        const size_t start = at;
        if (*item == 'W' || *item == 'R' || *item == 'T') {
            if (uint32_t status = SkipOperandAt(code, end, at, &at, 0)) return status;
        } else if (*item == 'I') {
            // Inputs are counted in the low half and outputs in the high half: 0x00010002 means 2
            // inputs and 1 output, so 3 operands follow.
            const uint32_t operands = (counts & 0xFFFFu) + (counts >> 16);
            for (uint32_t i = 0; i < operands; ++i)
                if (uint32_t status = SkipOperandAt(code, end, at, &at, 0)) return status;
        } else if (*item == 'S') {
            if (uint32_t status = SkipSwitch(code, end, at, &at)) return status;
        } else {
            const size_t words = ItemWords(*item);
            if (end - at < words) return SCAN_END_OF_TEXT;
            if (*item == 'n') counts = code[at];
            at += words;
        }
        // Called as soon as an item is measured, so the visitor may have seen the first items of
        // an instruction that later turns out to be truncated.
        visit(*item, start, at);
    }
    *next = at;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Listing.

void Append(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Meant for short pieces: the result is cut to 63 characters. Text of unknown length, such as
// literals and labels, is therefore appended to the string directly.
void Append(std::string* out, const char* format, ...) {
    char buffer[64];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, which can exceed the buffer; a
    // negative result means an error and appends nothing.
    if (n > 0) out->append(buffer, static_cast<size_t>(n) < sizeof buffer ? n : sizeof buffer - 1);
}

// The low word comes first: the words 1, 2 give 0x200000001.
uint64_t Word64(const uint32_t* code, size_t at) {
    return code[at] | static_cast<uint64_t>(code[at + 1]) << 32;
}

void AppendWide(std::string* out, const char16_t* text) {
    const char16_t* end = text;
    while (*end) ++end;
    // Three bytes per UTF-16 unit are enough: a single unit needs at most three, and a surrogate
    // pair needs four for its two units. The extra byte keeps the buffer from being empty for an
    // empty text.
    std::string utf8(static_cast<size_t>(end - text) * 3 + 1, '\0');
    uint8_t* cursor = reinterpret_cast<uint8_t*>(utf8.data());
    Utf16ToUtf8(&text, end, &cursor, reinterpret_cast<uint8_t*>(utf8.data() + utf8.size()));
    // The converter moves cursor, so its distance from the start is the length really written.
    out->append(utf8.data(), reinterpret_cast<char*>(cursor) - utf8.data());
}

void AppendQuotedBytes(std::string* out, const char* text);

// Escaping after the conversion is sound because in UTF-8 the bytes of a quote or a backslash do
// not occur inside a longer sequence.
void AppendQuotedWide(std::string* out, const char16_t* text) {
    std::string utf8;
    AppendWide(&utf8, text);
    AppendQuotedBytes(out, utf8.c_str());
}

void AppendQuotedBytes(std::string* out, const char* text) {
    out->push_back('"');
    for (; *text; ++text) {
        if (*text == '"' || *text == '\\') out->push_back('\\');
        out->push_back(*text);
    }
    out->push_back('"');
}

// The literal at an address, by the opcode's literal kind (45-48 or 58-61).
void AppendLiteral(std::string* out, uint32_t opcode, uint64_t address) {
    if (address == 0) {
        out->append("null");
        return;
    }
    // Maps the DEFAULT opcodes onto the SET ones, which relies on both groups listing the string
    // kinds in the same order: 59 becomes 59 - 13 = 46, the wide string.
    const uint32_t kind = opcode >= OP_DEFAULT_ASTRING ? opcode - (OP_DEFAULT_ASTRING - OP_SET_ASTRING) : opcode;
    // The code holds plain memory addresses, so a listing works only in the process that owns the
    // literals and while they are alive.
    const void* data = reinterpret_cast<const void*>(static_cast<uintptr_t>(address));
    if (kind == OP_SET_ASTRING) {
        AppendQuotedBytes(out, static_cast<const char*>(data));
    } else if (kind == OP_SET_BSTRING) {
        // The first four bytes hold the total size, themselves included: a total of 6 prints two
        // bytes in hex.
        uint32_t total = 0;
        std::memcpy(&total, data, 4);
        out->append("Bx");
        for (uint32_t i = 4; i < total; ++i) Append(out, "%02x", static_cast<const uint8_t*>(data)[i]);
    } else {
        out->push_back(kind == OP_SET_WSTRING ? 'u' : 'S');
        AppendQuotedWide(out, static_cast<const char16_t*>(data));
    }
}

void AppendOperand(std::string* out, const uint32_t* code, size_t end, size_t at);

void AppendName(std::string* out, uint32_t word) {
    // The flag bits are masked off first, so a path or raw operand on `this` is still recognised.
    const uint32_t name = word & OPERAND_NAME_MASK;
    if (name == OPERAND_NULL) out->append("null");
    else if (name == OPERAND_THIS) out->append("this");
    else if (name == OPERAND_ERROR) out->append("error");
    else Append(out, "@%u", name);
    if (word & OPERAND_RAW) out->push_back('!');
}

// The operand was checked by the walker before it is printed.
void AppendOperand(std::string* out, const uint32_t* code, size_t end, size_t at) {
    AppendName(out, code[at]);
    if (!(code[at] & OPERAND_PATH)) return;
    std::basic_string<uint32_t> steps;
    size_t data = 0;
    // The status can be ignored because the walker has already read this same path with success.
    ReadSteps(code, end, at, &steps, &data);
    // Prints the steps from left to right while data follows their words. Slot 3 with the index 5
    // and then the label x becomes @3[5].x, and a key in slot 2 becomes [@2].
    for (uint32_t step : steps) {
        if (step == STEP_INDEX) {
            Append(out, "[%" PRId64 "]", static_cast<int64_t>(Word64(code, data)));
            data += 2;
        } else if (step == STEP_LABEL) {
            const uint64_t address = Word64(code, data);
            out->push_back('.');
            if (address) AppendWide(out, reinterpret_cast<const char16_t*>(static_cast<uintptr_t>(address)));
            else out->append("(none)");
            data += 2;
        } else {
            out->push_back('[');
            AppendOperand(out, code, end, data);
            out->push_back(']');
            // Depth 0 is enough here: the whole operand passed the limit when counted from its
            // root, so an inner part is less deep.
            SkipOperandAt(code, end, data, &data, 0);
        }
    }
}

void AppendSwitch(std::string* out, const uint32_t* code, size_t end, size_t at) {
    const uint32_t entries = code[at];
    Append(out, "%u, @%u, ", entries, code[at + 1]);
    size_t entry = at + 2;
    AppendOperand(out, code, end, entry);
    SkipOperandAt(code, end, entry, &entry, 0);
    for (uint32_t i = 0; i < entries; ++i) {
        const uint32_t kind = code[entry];
        // Case targets count from the first word of their own entry, not from the next instruction
        // as the j items do: an entry at 40 with offset -10 leads to 0030.
        const size_t target = entry + static_cast<int32_t>(code[entry + 1]);
        out->append("\n       ");
        if (kind == CASE_DEFAULT) out->append("default");
        else if (kind == OP_SET_NULL) out->append("case null");
        else if (kind == OP_SET_BOOLEAN) Append(out, "case %s", (code[entry + 2] & 0xFF) ? "true" : "false");
        else if (kind == OP_SET_INT32) Append(out, "case %d", static_cast<int32_t>(code[entry + 2]));
        else if (kind == OP_SET_INT64 || kind == OP_SET_UTC_TIME)
            Append(out, "case %s%" PRId64, kind == OP_SET_UTC_TIME ? "T" : "",
                   static_cast<int64_t>(Word64(code, entry + 2)));
        else if (kind == OP_SET_FLOAT) {
            float f;
            // Copied rather than cast, since reading the word through a float pointer would break
            // the aliasing rules; for doubles the words may also lack 8-byte alignment.
            std::memcpy(&f, &code[entry + 2], 4);
            // Nine digits for a float and seventeen for a double are enough to read the same value
            // back.
            Append(out, "case %.9g", f);
        } else if (kind == OP_SET_DOUBLE) {
            double d;
            std::memcpy(&d, &code[entry + 2], 8);
            Append(out, "case %.17g", d);
        } else if (kind == OP_SET_DATE) Append(out, "case D%u", code[entry + 2]);
        else if (kind == OP_SET_CONSTANT) Append(out, "case const %u", code[entry + 2]);
        else {
            out->append("case ");
            AppendLiteral(out, kind, Word64(code, entry + 2));
        }
        Append(out, " -> %04zu", target);
        // Cannot be 0 here, as SkipSwitch has refused unknown kinds.
        entry += CaseEntryWords(kind);
    }
}

// Prints one item, whose words run from at to itemEnd. next has to be the final end of the
// instruction, because the j items are relative to it.
void AppendItem(std::string* out, const uint32_t* code, size_t end, size_t instruction, size_t next, char item,
                size_t at, size_t itemEnd) {
    const uint32_t opcode = code[instruction];
    switch (item) {
    case 'l': Append(out, "line %u", code[at]); break;
    case 'm': Append(out, "method %u", code[at]); break;
    // The same letter serves two numberings, and only the opcode tells them apart.
    case 'c': Append(out, opcode == OP_SET_CONSTANT || opcode == OP_DEFAULT_CONSTANT ? "const %u" : "class %u", code[at]); break;
    case 'n': Append(out, "in %u out %u", code[at] & 0xFFFFu, code[at] >> 16); break;
    // Relative to the following instruction: with next at 12, an offset of -5 prints 0007. The
    // conversion to a signed value makes backward jumps work.
    case 'j': Append(out, "-> %04zu", next + static_cast<int32_t>(code[at])); break;
    case 't': Append(out, "type %u", code[at]); break;
    case 'i': Append(out, "slot %u", code[at]); break;
    case 'b': out->append((code[at] & 0xFF) ? "true" : "false"); break;
    case 'd': Append(out, "%d", static_cast<int32_t>(code[at])); break;
    case 'u': Append(out, "D%u", code[at]); break;
    case 'f': {
        float f;
        std::memcpy(&f, &code[at], 4);
        Append(out, "%.9g", f);
        break;
    }
    case 'g': {
        double d;
        std::memcpy(&d, &code[at], 8);
        Append(out, "%.17g", d);
        break;
    }
    case 'q': Append(out, "%" PRId64, static_cast<int64_t>(Word64(code, at))); break;
    case 'F': Append(out, "T%" PRId64, static_cast<int64_t>(Word64(code, at))); break;
    case 'a': AppendLiteral(out, opcode, Word64(code, at)); break;
    case 'S': AppendSwitch(out, code, end, at); break;
    case 'I': {
        // The operands differ in length, so each one is skipped to find the next; itemEnd is the
        // end of the last.
        for (size_t p = at; p < itemEnd;) {
            if (p != at) out->append(", ");
            AppendOperand(out, code, end, p);
            SkipOperandAt(code, end, p, &p, 0);
        }
        break;
    }
    default: AppendOperand(out, code, end, at); break; // W, R, T
    }
}

} // namespace

const OpcodeInfo& GetOpcodeInfo(uint32_t opcode) {
    // The bound keeps arbitrary words from indexing outside the table; they get the entry without
    // a mnemonic instead.
    return opcode <= OP_LAST ? OpcodeTable()[opcode] : INVALID;
}

bool IsValidOpcode(uint32_t opcode) {
    return GetOpcodeInfo(opcode).mnemonic != nullptr;
}

// Every entry starts with its kind and its target offset; the value adds no word, one word or two.
// The result 0 means that the kind cannot appear in a switch, and callers must test for it before
// advancing.
uint32_t CaseEntryWords(uint32_t kind) {
    switch (kind) {
    case CASE_DEFAULT: case OP_SET_NULL: return 2;
    case OP_SET_BOOLEAN: case OP_SET_INT32: case OP_SET_FLOAT: case OP_SET_DATE: case OP_SET_CONSTANT: return 3;
    case OP_SET_INT64: case OP_SET_DOUBLE: case OP_SET_UTC_TIME: case OP_SET_ASTRING: case OP_SET_WSTRING:
    case OP_SET_BSTRING: case OP_SET_STRUCTURE: return 4;
    default: return 0;
    }
}

uint32_t SkipOperand(const uint32_t* code, size_t end, size_t position, size_t* next) {
    return SkipOperandAt(code, end, position, next, 0);
}

// The visitor gets items while the instruction is still being checked, so a caller that must not
// act on a broken one has to call SkipInstruction first, as ListCode does.
uint32_t VisitInstruction(const uint32_t* code, size_t end, size_t position, size_t* next, LayoutVisitor visit,
                          void* context) {
    if (position >= end) return SCAN_END_OF_TEXT;
    return WalkInstruction(code, end, position, next,
                           [&](char item, size_t start, size_t itemEnd) { visit(context, item, start, itemEnd); });
}

uint32_t VisitOperandLabels(const uint32_t* code, size_t end, size_t position, size_t* next,
                            void (*visit)(void* context, size_t at), void* context) {
    // The whole operand is checked before the first visit, so a malformed operand yields a status
    // and no visits, and Walk can do without checks.
    if (uint32_t status = SkipOperandAt(code, end, position, next, 0)) return status;
    struct Walk {
        const uint32_t* code;
        size_t end;
        void (*visit)(void*, size_t);
        void* context;
        void Operand(size_t at) const { // a whole, checked operand
            if (!(code[at] & OPERAND_PATH)) return;
            std::basic_string<uint32_t> steps;
            size_t data = 0;
            ReadSteps(code, end, at, &steps, &data);
            for (uint32_t step : steps) {
                if (step == STEP_KEY) {
                    // Labels inside a key are visited too, at the key's place in the order of
                    // steps.
                    Operand(data);
                    SkipOperandAt(code, end, data, &data, 0);
                    continue;
                }
                // The visitor receives the position of the first of the label's two address words,
                // not the address itself; the address may be zero.
                if (step == STEP_LABEL) visit(context, data);
                data += 2;
            }
        }
    };
    Walk{code, end, visit, context}.Operand(position);
    return 0;
}

uint32_t SkipInstruction(const uint32_t* code, size_t end, size_t position, size_t* next) {
    if (position >= end) return SCAN_END_OF_TEXT;
    return WalkInstruction(code, end, position, next, [](char, size_t, size_t) {});
}

// The data must be in step order and complete: two words for an index or a label, a whole encoded
// operand for a key. They are copied without a check against the steps.
void AppendPathOperand(std::basic_string<uint32_t>* out, uint32_t base, bool raw, const uint32_t* steps,
                       size_t stepCount, const uint32_t* data, size_t dataCount) {
    // Flags in base are dropped, so only the raw argument decides the raw mark.
    out->push_back(OPERAND_PATH | (raw ? OPERAND_RAW : 0) | (base & OPERAND_NAME_MASK));
    // stepCount codes and the end code, four to a byte, padded to whole words.
    const size_t bytes = stepCount / 4 + 1;
    // The end code is not written explicitly but is the zero fill after the last step, which
    // requires STEP_END to be 0. Four steps fill byte 0, so the end code falls into byte 1, still
    // within one word; 16 steps need 5 bytes and so two words.
    std::basic_string<uint32_t> descriptor((bytes + 3) / 4, 0u);
    uint8_t* b = reinterpret_cast<uint8_t*>(descriptor.data());
    for (size_t i = 0; i < stepCount; ++i) b[i / 4] |= static_cast<uint8_t>((steps[i] & 3u) << (2 * (i % 4)));
    out->append(descriptor);
    out->append(data, dataCount);
}

// Appends one line per instruction, and for a switch one more per entry. Empty code gives no text
// and status 0.
uint32_t ListCode(const uint32_t* code, size_t count, std::string* out) {
    for (size_t position = 0; position < count;) {
        size_t next = 0;
        // This first walk checks the instruction and finds next, which the jump items need before
        // the second walk has reached the end.
        const uint32_t status = SkipInstruction(code, count, position, &next);
        if (status) {
            // The length of a bad instruction is unknown, so the listing stops here; the lines
            // already appended stay in out.
            Append(out, "%04zu ?? %u\n", position, code[position]);
            return status;
        }
        Append(out, "%04zu %s", position, GetOpcodeInfo(code[position]).mnemonic);
        bool first = true;
        WalkInstruction(code, count, position, &next, [&](char item, size_t at, size_t itemEnd) {
            if (item == 'I' && at == itemEnd) return;
            out->append(first ? " " : ", ");
            first = false;
            AppendItem(out, code, count, position, next, item, at, itemEnd);
        });
        out->push_back('\n');
        position = next;
    }
    return 0;
}
