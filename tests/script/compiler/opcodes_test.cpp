// Instruction words: the opcode table, operand and instruction lengths over a fixture that
// holds every opcode, truncated code, and the listing of a small method.
#include "script/compiler/opcodes.h"
#include "script/value/diagnostics.h"
#include "script/value/scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Words = std::basic_string<uint32_t>;

// Has static storage because path operands hold its address, and the listing follows that address
// long after NamePath has returned.
const char16_t LABEL_NAME[] = u"name";

// Splits a 64-bit value into two code words, the low one first; indexes, numbers and addresses are
// all stored this way here.
void Put64(Words* w, uint64_t v) {
    w->push_back(static_cast<uint32_t>(v));
    w->push_back(static_cast<uint32_t>(v >> 32));
}

uint64_t Address(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

// x.name[3] with x in slot 5: the example path of six words.
Words NamePath(uint32_t base) {
    // The data follow the order of the steps, two words for the label's address and two for the
    // index. With the head and one descriptor word the operand has 6 words.
    Words data;
    Put64(&data, Address(LABEL_NAME));
    Put64(&data, 3);
    const uint32_t steps[] = {STEP_LABEL, STEP_INDEX};
    Words out;
    AppendPathOperand(&out, base, false, steps, 2, data.data(), data.size());
    return out;
}

// Operand shapes the fixture cycles through.
Words Operand(int shape) {
    // The caller counts shape up with each operand, so five operands in a row cover all five
    // shapes and the modulo starts them over.
    switch (shape % 5) {
    case 0: return Words{7};
    case 1: return Words{OPERAND_ERROR | OPERAND_RAW};
    case 2: return NamePath(5);
    case 3: { // four index steps: a second descriptor byte holds only the end code
        Words data;
        for (int i = 0; i < 4; ++i) Put64(&data, i);
        const uint32_t steps[] = {STEP_INDEX, STEP_INDEX, STEP_INDEX, STEP_INDEX};
        Words out;
        AppendPathOperand(&out, 2, true, steps, 4, data.data(), data.size());
        return out;
    }
    default: { // a computed key holding a path
        const Words key = NamePath(9);
        const uint32_t steps[] = {STEP_KEY};
        Words out;
        AppendPathOperand(&out, 1, false, steps, 1, key.data(), key.size());
        return out;
    }
    }
}

// Appends one instruction of the opcode with operands of varying shapes.
void AppendInstruction(Words* code, uint32_t opcode, int* shape) {
    code->push_back(opcode);
    // Set by the letter n and read by the letter I, so a layout needs n before I. The value 2 | 1
    // << 16 means two inputs and one output, which makes three operands.
    uint32_t counts = 0;
    for (const char* item = GetOpcodeInfo(opcode).layout; *item; ++item) {
        switch (*item) {
        case 'n': counts = 2 | 1u << 16; code->push_back(counts); break;
        case 'q': case 'g': case 'F': Put64(code, 0x1122334455667788ull); break;
        // A zero address takes the place of a text here. The same words are listed at the end of
        // the walker test, so ListCode has to accept it.
        case 'a': Put64(code, 0); break;
        case 'W': case 'R': case 'T': *code += Operand((*shape)++); break;
        case 'I':
            for (uint32_t i = 0; i < (counts & 0xFFFF) + (counts >> 16); ++i) *code += Operand((*shape)++);
            break;
        // Three entries of different length follow the switched value: kind, jump distance and
        // then one, two or no value words.
        case 'S': {
            code->push_back(3);  // entries
            code->push_back(11); // temporary
            *code += Operand((*shape)++);
            *code += Words{OP_SET_INT32, 8, 42};
            *code += Words{OP_SET_INT64, 12, 1, 0};
            *code += Words{CASE_DEFAULT, 4};
            break;
        }
        default: code->push_back(0); break;
        }
    }
}

TEST(Opcodes, TableHoldsExactlyTheValidValues) {
    const std::vector<uint32_t> invalid = {0, 19, 21, 22, 23, 24, 35, 36, 50, 54, 57, 63, 89, 90, 91, 96, 97, 98,
                                           135, 136, 137, 138, 139, 140, 143, 156, 177, 178, 179, 181, 212, 1000,
                                           0xFFFFFFFFu};
    for (uint32_t v : invalid) EXPECT_FALSE(IsValidOpcode(v)) << v;
    for (uint32_t v = 160; v <= 175; ++v) EXPECT_FALSE(IsValidOpcode(v)) << v;
    for (uint32_t v = 183; v <= 191; ++v) EXPECT_FALSE(IsValidOpcode(v)) << v;
    for (uint32_t v = 195; v <= 207; ++v) EXPECT_FALSE(IsValidOpcode(v)) << v;
    int valid = 0;
    for (uint32_t v = 0; v <= 255; ++v) valid += IsValidOpcode(v);
    // Of the 212 values from 0 to 211, the loops and the list above reject 68, which leaves 144.
    // The sum therefore notices an opcode that is lost as well as one added above 211.
    EXPECT_EQ(valid, 144);
    struct Named {
        uint32_t value;
        const char* mnemonic;
        const char* layout;
    };
    const Named named[] = {
        {1, "CALL", "lmnI"}, {9, "CALL_NAMED_IN_CLASS_JUMP_ON_SUCCESS", "lncjTI"}, {14, "CALL_METHOD_JUMP_ON_SUCCESS", "lmnjWI"},
        {20, "GET_REFERENCE", "WW"}, {25, "JUMP", "j"}, {26, "RETURN", ""}, {30, "SWITCH", "S"},
        {44, "SET_UTC_TIME", "WF"}, {62, "DEFAULT_CONSTANT", "ic"}, {66, "EQUAL_LEFT", "WR"},
        {67, "EQUAL_RIGHT", "RW"}, {88, "LOGICAL_OR_RIGHT", "RW"}, {93, "POST_INCREMENT", "RW"},
        {113, "MODULO_RIGHT", "RW"}, {119, "NEGATE_SELF", "W"}, {134, "SHIFT_RIGHT_RIGHT", "RW"},
        {141, "DECLARE", "tW"}, {159, "SYSTEM_SOCKET_GET_INFO", ""}, {211, "CRYPT_EXPORT_KEY", ""},
    };
    for (const Named& n : named) {
        EXPECT_STREQ(GetOpcodeInfo(n.value).mnemonic, n.mnemonic);
        EXPECT_STREQ(GetOpcodeInfo(n.value).layout, n.layout) << n.mnemonic;
    }
}

TEST(Opcodes, OperandLengths) {
    struct Case {
        Words operand;
        size_t words;
    };
    const uint32_t fourSteps[] = {STEP_INDEX, STEP_INDEX, STEP_INDEX, STEP_INDEX};
    const uint32_t eight[8] = {};
    Words four;
    AppendPathOperand(&four, 3, false, fourSteps, 4, eight, 8);
    Words none;
    // The largest base value and a path without steps. The descriptor word is still there to hold
    // the end code, so the operand has two words.
    AppendPathOperand(&none, 0x3FFFFFFF, false, nullptr, 0, nullptr, 0);
    const Case cases[] = {
        {Words{5}, 1},
        {Words{OPERAND_THIS | OPERAND_RAW}, 1},
        {NamePath(5), 6},
        {four, 10}, // head, one descriptor word holding the end code's byte, 8 data words
        {none, 2},
        {Operand(4), 8}, // head, descriptor, the 6-word nested path
    };
    for (const Case& c : cases) {
        size_t next = 0;
        EXPECT_EQ(SkipOperand(c.operand.data(), c.operand.size(), 0, &next), 0u);
        EXPECT_EQ(next, c.words);
    }
    // The example path, word by word.
    const Words path = NamePath(5);
    // The top bit marks an operand as a path and the base slot stays in the low bits.
    EXPECT_EQ(path[0], 0x80000005u);
    // Each step has a two-bit code, the first one lowest: label 2 and index 1 give 2 | 1 << 2 = 6,
    // and the zero bits above them end the list.
    EXPECT_EQ(path[1], 0x00000006u);
    EXPECT_EQ(path[4], 3u);
    EXPECT_EQ(four[1], 0x00000055u); // four codes 01, the end code in the second byte
    EXPECT_EQ(none[0], 0xBFFFFFFFu);
}

TEST(Opcodes, WalkerCrossesAFixtureOfEveryOpcode) {
    Words code;
    std::vector<size_t> starts;
    // One counter runs through the whole fixture, so neighbouring instructions get different
    // operand shapes.
    int shape = 0;
    for (uint32_t v = 0; v <= OP_LAST; ++v) {
        if (!IsValidOpcode(v)) continue;
        starts.push_back(code.size());
        AppendInstruction(&code, v, &shape);
    }
    ASSERT_EQ(starts.size(), 144u);
    // Exact-sized heap copy, so that a read past the end shows under ASan.
    std::vector<uint32_t> words(code.begin(), code.end());
    size_t position = 0;
    for (size_t i = 0; i < starts.size(); ++i) {
        // Checked before each step, so a wrong length is reported at the instruction after the one
        // that was measured wrongly.
        ASSERT_EQ(position, starts[i]) << GetOpcodeInfo(code[starts[i]]).mnemonic;
        ASSERT_EQ(SkipInstruction(words.data(), words.size(), position, &position), 0u);
    }
    EXPECT_EQ(position, words.size());
    // Every instruction cut short reports the end of the code.
    for (size_t i = 0; i < starts.size(); ++i) {
        const size_t end = i + 1 < starts.size() ? starts[i + 1] : words.size();
        // Starts one word behind the opcode, so the opcode itself is present and the missing part
        // is an argument. Instructions of a single word have nothing to cut and skip the loop.
        for (size_t cut = starts[i] + 1; cut < end; ++cut) {
            std::vector<uint32_t> truncated(words.begin(), words.begin() + cut);
            size_t next = 0;
            EXPECT_EQ(SkipInstruction(truncated.data(), truncated.size(), starts[i], &next), SCAN_END_OF_TEXT)
                << GetOpcodeInfo(words[starts[i]]).mnemonic << " cut at " << cut - starts[i];
        }
    }
    std::string listing;
    EXPECT_EQ(ListCode(words.data(), words.size(), &listing), 0u);
    // Each instruction has a line of its own, and the three entries of the one SWITCH add a line
    // each.
    EXPECT_EQ(static_cast<size_t>(std::count(listing.begin(), listing.end(), '\n')), 144u + 3); // + case lines
}

TEST(Opcodes, InvalidWordsAndSwitchEntries) {
    for (uint32_t v : {0u, 19u, 212u}) {
        const uint32_t code[] = {v, 0, 0};
        size_t next = 0;
        EXPECT_EQ(SkipInstruction(code, 3, 0, &next), SCRIPT_UNKNOWN_STATEMENT) << v;
    }
    struct Entry {
        uint32_t kind;
        // Counts the kind and the jump distance too. Kind 37 has no value and takes 2 words, 39
        // has one value word and 40 has two.
        uint32_t words;
    };
    const Entry entries[] = {{0, 2}, {37, 2}, {38, 3}, {39, 3}, {40, 4}, {41, 3}, {42, 4},
                             {43, 3}, {44, 4}, {45, 4}, {46, 4}, {47, 4}, {48, 4}, {49, 3}};
    for (const Entry& e : entries) {
        // One entry, temporary 9 and the value in slot 3 make a header of four words. The resize
        // then gives the entry its full length with zeros.
        Words code{OP_SWITCH, 1, 9, 3, e.kind, 0};
        code.resize(4 + e.words, 0);
        size_t next = 0;
        EXPECT_EQ(SkipInstruction(code.data(), code.size(), 0, &next), 0u) << e.kind;
        EXPECT_EQ(next, code.size()) << e.kind;
    }
    // An unknown entry kind has an error of its own, different from the one for an unknown opcode.
    const uint32_t unknownKind[] = {OP_SWITCH, 1, 9, 3, 50, 0, 0, 0};
    size_t next = 0;
    EXPECT_EQ(SkipInstruction(unknownKind, 8, 0, &next), SCRIPT_UNKNOWN_RESOURCE);
    // Computed keys nested beyond the bound.
    Words deep{5};
    // Wraps the operand into MAX_OPERAND_DEPTH + 2 keys. The new one is built apart, because deep
    // is read while outer is being written.
    for (int i = 0; i <= MAX_OPERAND_DEPTH + 1; ++i) {
        const uint32_t steps[] = {STEP_KEY};
        Words outer;
        AppendPathOperand(&outer, 1, false, steps, 1, deep.data(), deep.size());
        deep = outer;
    }
    // The operand is complete, yet exceeding the depth is reported with the same code as words
    // that end too early.
    EXPECT_EQ(SkipOperand(deep.data(), deep.size(), 0, &next), SCAN_END_OF_TEXT);
}

TEST(Opcodes, ListingOfAMethod) {
    const char text[] = "hi";
    const char16_t wide[] = u"w\"x";
    // The first four bytes are the total size 6, which leaves the two data bytes that the listing
    // shows as Bx01ab.
    const uint8_t bytes[] = {6, 0, 0, 0, 0x01, 0xAB};
    Words code;
    code += Words{OP_SET_INT32, 0, static_cast<uint32_t>(-7)};                // 0
    code += Words{OP_SET_ASTRING, 1};                                          // 3
    Put64(&code, Address(text));
    code += Words{OP_SET_WSTRING, 2 | OPERAND_RAW};                            // 7
    Put64(&code, Address(wide));
    code += Words{OP_SET_BSTRING, OPERAND_ERROR};                              // 11
    Put64(&code, Address(bytes));
    code += Words{OP_ADD, 3, 0};                                               // 15
    code += NamePath(5);
    // The distance counts from the end of the instruction: it starts at 24 and has 3 words, so -6
    // leads to 27 - 6 = 21.
    code += Words{OP_JUMP_IF_FALSE, static_cast<uint32_t>(-6), 3};             // 24
    code += Words{OP_CALL, 4, 12, 1 | 1u << 16, 0, OPERAND_NULL};              // 27
    // A case distance counts from the first word of its own entry. The date entry is at 37 and
    // leads to 37 + 5 = 42, the default entry at 40 and leads to 40 + 6 = 46.
    code += Words{OP_SWITCH, 2, 6, 0, OP_SET_DATE, 5, 40, CASE_DEFAULT, 6};    // 33
    code += Words{OP_DEFAULT_INT32, 0, 0, OP_CRYPT_RANDOMIZE, OP_RETURN};      // 42
    std::string listing;
    ASSERT_EQ(ListCode(code.data(), code.size(), &listing), 0u);
    EXPECT_EQ(listing,
              "0000 SET_INT32 @0, -7\n"
              "0003 SET_ASTRING @1, \"hi\"\n"
              "0007 SET_WSTRING @2!, u\"w\\\"x\"\n"
              "0011 SET_BSTRING error, Bx01ab\n"
              "0015 ADD @3, @0, @5.name[3]\n"
              "0024 JUMP_IF_FALSE -> 0021, @3\n"
              "0027 CALL line 4, method 12, in 1 out 1, @0, null\n"
              "0033 SWITCH 2, @6, @0\n"
              "       case D40 -> 0042\n"
              "       default -> 0046\n"
              "0042 DEFAULT_INT32 slot 0, 0\n"
              "0045 CRYPT_RANDOMIZE\n"
              "0046 RETURN\n");
    // 19 is no opcode. The listing keeps what came before it and ends with a line that shows the
    // unknown word.
    const uint32_t bad[] = {OP_RETURN, 19};
    listing.clear();
    EXPECT_EQ(ListCode(bad, 2, &listing), SCRIPT_UNKNOWN_STATEMENT);
    EXPECT_EQ(listing, "0000 RETURN\n0001 ?? 19\n");
}

} // namespace
