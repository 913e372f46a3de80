// Compiled Wendal code: the instruction words, the operand encoding and the opcode table, with a
// walker that steps over instructions and operands and a listing that prints code as text.
//
// Code is an array of 32-bit words (little-endian), addressed by word positions.  Every
// instruction is its opcode word followed by the operand words that its layout lists; there is
// no header and no end marker.  64-bit values (integers, doubles, FILETIMEs, literal addresses)
// take two words, low word first.
//
// Operands: bit 31 clear = direct (bits 0-29 name a frame slot or a special value, bit 30 =
// take a REFERENCE itself); bit 31 set = path: the head word names the base, then the step
// descriptor (2-bit codes, four to a byte, lowest bits first, ended by code 00; a byte is
// followed by another only while all four of its codes are non-zero), padded to the next word,
// then each step's data in order: 01 constant index (int64), 10 constant label (address of a
// UTF-16 text, 0 = no step), 11 computed key (a nested operand).
//
// Displacements count from the end of the instruction, except in SWITCH case entries, which
// count from the entry's first word.
//
// Contract of the walker: it never reads at or past the end it is given.  Code that ends inside
// an instruction gives SCAN_END_OF_TEXT (0x1001), an opcode outside the table gives script
// SCRIPT_UNKNOWN_STATEMENT, computed keys nested deeper than MAX_OPERAND_DEPTH give 0x1001 as well
// (no compiler writes them), and a SWITCH entry of an unknown kind gives SCRIPT_UNKNOWN_RESOURCE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum Opcode : uint32_t {
    OP_CALL = 1,
    OP_CALL_JUMP_ON_ERROR = 2,
    OP_CALL_JUMP_ON_SUCCESS = 3,
    OP_CALL_NAMED = 4,
    OP_CALL_NAMED_JUMP_ON_ERROR = 5,
    OP_CALL_NAMED_JUMP_ON_SUCCESS = 6,
    OP_CALL_NAMED_IN_CLASS = 7,
    OP_CALL_NAMED_IN_CLASS_JUMP_ON_ERROR = 8,
    OP_CALL_NAMED_IN_CLASS_JUMP_ON_SUCCESS = 9,
    OP_CALL_METHOD = 10,
    OP_CALL_INITIALIZER = 11,
    OP_CALL_BASE_CONSTRUCTOR = 12,
    OP_CALL_METHOD_JUMP_ON_ERROR = 13,
    OP_CALL_METHOD_JUMP_ON_SUCCESS = 14,
    OP_GET_LENGTH = 15,
    OP_GET_TYPE = 16,
    OP_GET_INDEX = 17,
    OP_GET_LABEL = 18,
    OP_GET_REFERENCE = 20,
    OP_JUMP = 25,
    OP_RETURN = 26,
    OP_RAISE = 27,
    OP_JUMP_IF_FALSE = 28,
    OP_JUMP_IF_TRUE = 29,
    OP_SWITCH = 30,
    OP_AND_JUMP = 31,
    OP_AND_JUMP_SELF = 32,
    OP_OR_JUMP = 33,
    OP_OR_JUMP_SELF = 34,
    OP_SET_NULL = 37,
    OP_SET_BOOLEAN = 38,
    OP_SET_INT32 = 39,
    OP_SET_INT64 = 40,
    OP_SET_FLOAT = 41,
    OP_SET_DOUBLE = 42,
    OP_SET_DATE = 43,
    OP_SET_UTC_TIME = 44,
    OP_SET_ASTRING = 45,
    OP_SET_WSTRING = 46,
    OP_SET_BSTRING = 47,
    OP_SET_STRUCTURE = 48,
    OP_SET_CONSTANT = 49,
    OP_DEFAULT_BOOLEAN = 51,
    OP_DEFAULT_INT32 = 52,
    OP_DEFAULT_INT64 = 53,
    OP_DEFAULT_DOUBLE = 55,
    OP_DEFAULT_DATE = 56,
    OP_DEFAULT_ASTRING = 58,
    OP_DEFAULT_WSTRING = 59,
    OP_DEFAULT_BSTRING = 60,
    OP_DEFAULT_STRUCTURE = 61,
    OP_DEFAULT_CONSTANT = 62,
    OP_ASSIGN = 64,
    OP_EQUAL = 65,
    OP_NOT_EQUAL = 68,
    OP_LESS = 71,
    OP_LESS_EQUAL = 74,
    OP_GREATER = 77,
    OP_GREATER_EQUAL = 80,
    OP_LOGICAL_AND = 83,
    OP_LOGICAL_OR = 86,
    OP_PRE_INCREMENT = 92,
    OP_POST_INCREMENT = 93,
    OP_PRE_DECREMENT = 94,
    OP_POST_DECREMENT = 95,
    OP_ADD = 99,
    OP_SUBTRACT = 102,
    OP_MULTIPLY = 105,
    OP_DIVIDE = 108,
    OP_MODULO = 111,
    OP_NOT = 114,
    OP_NOT_SELF = 115,
    OP_INVERT = 116,
    OP_INVERT_SELF = 117,
    OP_NEGATE = 118,
    OP_NEGATE_SELF = 119,
    OP_BIT_AND = 120,
    OP_BIT_OR = 123,
    OP_BIT_XOR = 126,
    OP_SHIFT_LEFT = 129,
    OP_SHIFT_RIGHT = 132,
    OP_DECLARE = 141,
    OP_CONSTRUCT_THIS = 142,
    OP_SYSTEM_CREATE_FILE = 144,
    OP_SYSTEM_READ_FILE = 145,
    OP_SYSTEM_WRITE_FILE = 146,
    OP_SYSTEM_SET_FILE_POINTER = 147,
    OP_SYSTEM_SET_END_OF_FILE = 148,
    OP_SYSTEM_GET_FILE_TIME = 149,
    OP_SYSTEM_GET_TEMP_PATH = 150,
    OP_SYSTEM_MESSAGE_BOX = 151,
    OP_SYSTEM_REPORT_EVENT = 152,
    OP_SYSTEM_LOAD_LIBRARY = 153,
    OP_SYSTEM_LINK_SYMBOL = 154,
    OP_SYSTEM_SOCKET_CONNECT = 155,
    OP_SYSTEM_SOCKET_RECEIVE = 157,
    OP_SYSTEM_SOCKET_SEND = 158,
    OP_SYSTEM_SOCKET_GET_INFO = 159,
    OP_WENDAL_ADD_DEFINED_VARIABLE = 176,
    OP_WENDAL_ADD_METHOD = 180,
    OP_WENDAL_IS_DEFINED = 182,
    OP_MATH_COS = 192,
    OP_MATH_SIN = 193,
    OP_MATH_POWER = 194,
    OP_CRYPT_RANDOMIZE = 208,
    OP_CRYPT_INITIALIZE_KEY = 209,
    OP_CRYPT_TRANSFORM = 210,
    OP_CRYPT_EXPORT_KEY = 211,
    OP_LAST = 211,
};
// The operator triples: N = a op b into dst, N + 1 compound assignment a = a op b, N + 2 b = a op b.
constexpr uint32_t OP_FORM_LEFT = 1;
constexpr uint32_t OP_FORM_RIGHT = 2;

// Operand words.
constexpr uint32_t OPERAND_PATH = 0x80000000u;      // bit 31: a path follows
constexpr uint32_t OPERAND_RAW = 0x40000000u;       // bit 30: take a REFERENCE (or the path's end) itself
constexpr uint32_t OPERAND_NAME_MASK = 0x3FFFFFFFu; // bits 0-29
constexpr uint32_t OPERAND_NULL = 0x3FFFFFFDu;
constexpr uint32_t OPERAND_THIS = 0x3FFFFFFEu;
constexpr uint32_t OPERAND_ERROR = 0x3FFFFFFFu;
// Path step codes.
constexpr uint32_t STEP_END = 0;
constexpr uint32_t STEP_INDEX = 1;
constexpr uint32_t STEP_LABEL = 2;
constexpr uint32_t STEP_KEY = 3;

constexpr int MAX_OPERAND_DEPTH = 64; // computed keys nested in one operand

// Kinds of a SWITCH case entry besides the literal opcodes 37-49.
constexpr uint32_t CASE_DEFAULT = 0;

// What each word of a layout holds (one letter per item of OpcodeInfo::layout):
//   l line, m method id, c class or constant id, n counts, j displacement, t type word,
//   i frame index, b Boolean word, d int32, f float32, u day number (uint32): one word each;
//   q int64, g float64, F FILETIME, a literal address: two words each;
//   W operand in write form, R operand in read form, T call target (a path);
//   I the call's in and out operands as the counts give them; S the SWITCH layout.
struct OpcodeInfo {
    const char* mnemonic; // null: no instruction has this value
    const char* layout;
};

// The table entry of a value (a null mnemonic for invalid values, including every value above
// OP_LAST).
const OpcodeInfo& GetOpcodeInfo(uint32_t opcode);
bool IsValidOpcode(uint32_t opcode);
// Words of a SWITCH case entry of the kind (0 when the kind is unknown).
uint32_t CaseEntryWords(uint32_t kind);

// The position just after the operand at `position`; 0 or an error as above.
uint32_t SkipOperand(const uint32_t* code, size_t end, size_t position, size_t* next);
// The position just after the instruction at `position`; 0 or an error as above.
uint32_t SkipInstruction(const uint32_t* code, size_t end, size_t position, size_t* next);

// Walks the instruction at `position` as SkipInstruction does and calls visit(context, item,
// first word, end) for each item of its layout (see OpcodeInfo), in order.
using LayoutVisitor = void (*)(void* context, char item, size_t start, size_t end);
uint32_t VisitInstruction(const uint32_t* code, size_t end, size_t position, size_t* next, LayoutVisitor visit,
                          void* context);
// Calls visit(context, at) with the position of the address of every constant label step of the
// operand at `position` (nested computed keys included, in word order); *next as SkipOperand.
uint32_t VisitOperandLabels(const uint32_t* code, size_t end, size_t position, size_t* next,
                            void (*visit)(void* context, size_t at), void* context);

// Appends a path operand: head word (base with bit 31, and bit 30 when `raw`), descriptor and
// step data.  `steps` holds the codes, `data` the step data words in step order (two words for
// index and label steps, the nested operand's words for a computed key).
void AppendPathOperand(std::basic_string<uint32_t>* out, uint32_t base, bool raw, const uint32_t* steps,
                       size_t stepCount, const uint32_t* data, size_t dataCount);

// One line per instruction, "%04zu MNEMONIC operands", in 8-bit text (UTF-8), ending in '\n'.
// Operands: "@5" a frame slot, "@5!" with bit 30, null / this / error, a path as its base then
// ".label", "[index]" and "[operand]" steps; literals as quoted texts (u"..." UTF-16, Bx.. bytes,
// S"..." structure notation); displacements as "-> position".  Stops with a line
// "%04zu ?? value" at the first word that is not an instruction; returns what SkipInstruction
// returned there (0 when the whole code was listed).
uint32_t ListCode(const uint32_t* code, size_t count, std::string* out);
