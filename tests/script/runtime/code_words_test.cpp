// Hand-assembled code words through the interpreter: the truth rules of the conditional jumps,
// the SWITCH entries, operators with missing operands, and the selectors and literals.
#include "script/compiler/opcodes.h"
#include "script/runtime/interpreter.h"
#include "script/value/diagnostics.h"
#include "script/value/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using Words = std::vector<uint32_t>;

// Stands in an operand word where an instruction has no operand there, which is not the same as a
// slot holding NONE.
constexpr uint32_t NUL = OPERAND_NULL;

// A frame of four values run through code on one engine.
struct Machine {
    ScriptRuntime engine;
    TVariable frame[4];

    // The slots are released through the engine, which still exists here: a destructor's body runs
    // before the members are destroyed.
    ~Machine() {
        for (TVariable& v : frame) ReleaseVariable(&engine, &v, false);
    }
    // Runs the words directly, without a method around them, so no decoded form is involved. A
    // result of 0 means that the code ran to its end or to a RETURN.
    uint32_t Run(const Words& code) {
        uint32_t line = 0;
        return ExecuteCode(&engine, nullptr, frame, 4, code.data(), code.data() + code.size(), nullptr, &line);
    }
    // The code as a method's, from word `skip` (in its decoded form while the shortcuts are on).
    uint32_t RunAsMethod(Words code, uint64_t skip = 0) {
        // Zeroed, so the signature starts without a decoded form. It points into code, which is
        // this function's own copy and lives until the run is over.
        MethodSignature s{};
        s.code = code.data();
        s.codeCount = code.size();
        uint32_t line = 0;
        const uint32_t status = ExecuteSignature(&engine, nullptr, 0, NOT_SEEN, frame, 4, &s, skip, &line);
        // The run may have attached a decoded form to the signature. It is freed through the
        // function that came with it, and there may be none, as when the shortcuts are off.
        if (s.decoded) s.freeDecoded(s.decoded);
        return status;
    }
};

// Releases what the slot held before copying, so a slot can be filled again within one test. The
// value passed must not be the slot itself, which is empty by then.
void Put(Machine* m, uint32_t slot, const TVariable& v) {
    ReleaseVariable(&m->engine, &m->frame[slot], false);
    CopyVariable(&m->engine, &m->frame[slot], &v);
}

TVariable Decimal(double d) {
    return TVariable(d);
}
TVariable Bytes(std::initializer_list<unsigned char> bytes) {
    std::vector<unsigned char> b(bytes);
    return TVariable(static_cast<const void*>(b.data()), static_cast<long long>(b.size()));
}
TVariable Structure(int elements) {
    TVariable s;
    // The cast comes first so that Structure(0) is an empty structure and not NONE.
    s.Cast(TVariable::STRUCTURE);
    for (int i = 0; i < elements; ++i) s[static_cast<long long>(i)] = static_cast<long long>(i);
    return s;
}

// One operand and what the three conditional jumps do with it. The AND jump has a column of its
// own because it does not always agree with JUMP_IF_FALSE.
struct TruthCase {
    const char* name;
    TVariable value;
    bool missing; // the operand is null
    int jumpIfFalse, jumpIfTrue, andJump; // 1 jumps, 0 does not, -1 error 22
};

// Runs each row through the three jumps in a fresh machine. Behind the jump stands a SET_INT32
// into slot 1, so whether slot 1 is still NONE afterwards tells whether the jump was taken.
TEST(CodeWords, TruthRulesOfTheConditionalJumps) {
    // Text counts as false when it is empty or spells "false" in any case; "0" and "false " with a
    // space are true. A decimal of 1e-11 is false everywhere, but 1e-7 is true for the plain jumps
    // and false for the AND jump. NaN makes none of the three jump. Bytes are false when they are
    // all zero.
    const TruthCase cases[] = {
        {"missing", TVariable(), true, 1, 0, 1},
        {"NONE", TVariable(), false, 1, 0, 1},
        {"false", TVariable(false), false, 1, 0, 1},
        {"true", TVariable(true), false, 0, 1, 0},
        {"0", TVariable(0LL), false, 1, 0, 1},
        {"-3", TVariable(-3LL), false, 0, 1, 0},
        {"1e-11", Decimal(1e-11), false, 1, 0, 1},
        {"1e-7", Decimal(1e-7), false, 0, 1, 1},
        {"-2.5", Decimal(-2.5), false, 0, 1, 0},
        {"NaN", Decimal(std::numeric_limits<double>::quiet_NaN()), false, 0, 0, 0},
        {"FALSE", TVariable("FALSE"), false, 1, 0, 1},
        {"FaLsE wide", TVariable(u"FaLsE"), false, 1, 0, 1},
        {"false space", TVariable("false "), false, 0, 1, 0},
        {"text 0", TVariable("0"), false, 0, 1, 0},
        {"empty text", TVariable(""), false, 1, 0, 1},
        {"two NUL units", TVariable(static_cast<const void*>(u"\0\0"), 0), false, 1, 0, 1},
        {"bytes 00 00", Bytes({0, 0}), false, 1, 0, 1},
        {"bytes 00 01", Bytes({0, 1}), false, 0, 1, 0},
        {"empty structure", Structure(0), false, 1, 0, 1},
        {"structure", Structure(2), false, 0, 1, 0},
        {"pointer", TVariable(static_cast<void*>(nullptr)), false, -1, -1, -1},
    };
    for (const TruthCase& c : cases) {
        for (int form = 0; form < 3; ++form) {
            Machine m;
            // This row's value is built here and the one in the table is not used: two zero units
            // with a length of 4 bytes. SetBinary makes a byte value, so the kind is set back to
            // WSTRING afterwards. The row is found by its name, which has to stay the same in both
            // places.
            if (std::string(c.name) == "two NUL units") {
                m.frame[0] = u"x";
                m.frame[0].Cast(TVariable::WSTRING);
                const char16_t nuls[3] = {0, 0, 0};
                m.frame[0].SetBinary(nuls, 4);
                m.frame[0].type = TVariable::WSTRING;
            } else {
                Put(&m, 0, c.value);
            }
            const uint32_t cond = c.missing ? NUL : 0;
            // The distance counts from the word after the jump instruction. A plain jump takes 3
            // words, so 3 + 3 = 6 is the end of the code; the AND jump takes 4, as it also names a
            // result slot, and 4 + 3 = 7 is the end.
            Words code = form == 0   ? Words{OP_JUMP_IF_FALSE, 3, cond, OP_SET_INT32, 1, 1}
                         : form == 1 ? Words{OP_JUMP_IF_TRUE, 3, cond, OP_SET_INT32, 1, 1}
                                     : Words{OP_AND_JUMP, 3, 2, cond, OP_SET_INT32, 1, 1};
            const int expected = form == 0 ? c.jumpIfFalse : form == 1 ? c.jumpIfTrue : c.andJump;
            const uint32_t status = m.Run(code);
            // A pointer has no truth value, so the run ends with an error and there is no jump to
            // check.
            if (expected < 0) {
                EXPECT_EQ(status, SCRIPT_UNDEFINED_VARIABLE) << c.name << " form " << form;
                continue;
            }
            ASSERT_EQ(status, 0u) << c.name << " form " << form;
            EXPECT_EQ(m.frame[1].type == TVariable::NONE, expected == 1) << c.name << " form " << form;
            // When the AND jump is taken it leaves a Boolean in its result slot, here slot 2, as
            // the value of the whole expression.
            if (form == 2 && expected == 1) {
                EXPECT_EQ(m.frame[2].type, TVariable::BOOLEAN) << c.name;
            }
        }
    }
}

// A missing operand simply counts as false, but a reference that points nowhere is an error, here
// with the operand marked raw.
TEST(CodeWords, ReferenceWithoutTargetHasNoTruth) {
    Machine m;
    m.frame[0] = static_cast<TVariable*>(nullptr);
    EXPECT_EQ(m.Run({OP_JUMP_IF_FALSE, 0, 0 | OPERAND_RAW}), SCRIPT_UNDEFINED_VARIABLE);
}

// SWITCH with the entries, followed for entry k by "slot 1 = k + 1; return" and, when nothing
// matches, by "slot 1 = 99".
uint32_t RunSwitch(Machine* m, uint32_t value, const std::vector<Words>& entries, int64_t* chosen) {
    Words code = {OP_SWITCH, static_cast<uint32_t>(entries.size()), 3, value};
    // Remembers where each entry begins, since its distance can only be filled in once the entries
    // and the code for "no match" have been laid down.
    std::vector<size_t> at;
    for (const Words& e : entries) {
        at.push_back(code.size());
        code.insert(code.end(), e.begin(), e.end());
    }
    code.insert(code.end(), {OP_SET_INT32, 1, 99, OP_RETURN});
    for (size_t k = 0; k < entries.size(); ++k) {
        // The distance counts from the entry's own first word, unlike that of a jump. With the
        // single entry {39, 0, 3} the entry begins at word 4 and ends before 7, the "no match"
        // code takes 7 to 10, and the branch starts at 11, so the distance is 11 - 4 = 7.
        code[at[k] + 1] = static_cast<uint32_t>(code.size() - at[k]);
        code.insert(code.end(), {OP_SET_INT32, 1, static_cast<uint32_t>(k + 1), OP_RETURN});
    }
    // A run that stored no integer in slot 1 reports 0, which no branch writes: they give 99 or a
    // number from 1 up.
    const uint32_t status = m->Run(code);
    *chosen = m->frame[1].type == TVariable::INTEGER ? m->frame[1].value.integer : 0;
    return status;
}

// An address takes two code words, the low half first. What it points to must outlive the run,
// hence the static texts and blocks in the tests.
Words Address(const void* p) {
    const uint64_t a = reinterpret_cast<uintptr_t>(p);
    return {static_cast<uint32_t>(a), static_cast<uint32_t>(a >> 32)};
}
// The second word is the distance to the branch and stays 0 until RunSwitch fills it in.
Words Entry(uint32_t kind, Words data = {}) {
    Words e = {kind, 0};
    e.insert(e.end(), data.begin(), data.end());
    return e;
}

TEST(CodeWords, SwitchEntriesMatchByKind) {
    double d = 1.5;
    float f = 1.5f;
    uint32_t dw[2], fw;
    // The words carry the bit patterns of the numbers, so they are copied and not converted.
    std::memcpy(dw, &d, 8);
    std::memcpy(&fw, &f, 4);
    static const char text[] = "ab";
    static const char16_t wide[] = u"ab";
    // The block starts with a 4-byte size that counts itself: 6 is 4 plus the two data bytes.
    static const uint8_t block[] = {6, 0, 0, 0, 1, 2};
    // Entries are tried in order and the first match wins, so the default, kind 0, hides an exact
    // match placed after it. Kind 37 catches both a missing operand and NONE, which do not match
    // an integer entry of 0. Texts match across widths, and an integer matches a date entry with
    // the same number. Without a match and a default, the code after the entries runs.
    struct Case {
        const char* name;
        TVariable value;
        bool missing;
        std::vector<Words> entries;
        int64_t chosen;
    } cases[] = {
        {"int", TVariable(3LL), false, {Entry(39, {1}), Entry(39, {3}), Entry(0)}, 2},
        {"default first", TVariable(3LL), false, {Entry(0), Entry(39, {3})}, 1},
        {"none matches", TVariable(4LL), false, {Entry(39, {3}), Entry(40, {3, 0})}, 99},
        {"int64", TVariable(3LL), false, {Entry(40, {3, 0})}, 1},
        {"missing", TVariable(), true, {Entry(39, {0}), Entry(37)}, 2},
        {"missing without 37", TVariable(), true, {Entry(39, {0})}, 99},
        {"NONE", TVariable(), false, {Entry(39, {1}), Entry(37)}, 2},
        {"Boolean", TVariable(true), false, {Entry(38, {0}), Entry(38, {1})}, 2},
        {"double", Decimal(1.5), false, {Entry(42, {dw[0], dw[1]})}, 1},
        {"float", Decimal(1.5), false, {Entry(41, {fw})}, 1},
        {"date", TVariable(12LL), false, {Entry(43, {12})}, 1},
        {"text", TVariable("ab"), false, {Entry(45, Address(text))}, 1},
        {"wide against 8-bit", TVariable("ab"), false, {Entry(46, Address(wide))}, 1},
        {"bytes", Bytes({1, 2}), false, {Entry(47, Address(block))}, 1},
    };
    for (Case& c : cases) {
        Machine m;
        Put(&m, 0, c.value);
        int64_t chosen = 0;
        ASSERT_EQ(RunSwitch(&m, c.missing ? NUL : 0, c.entries, &chosen), 0u) << c.name;
        EXPECT_EQ(chosen, c.chosen) << c.name;
    }
    Machine m;
    int64_t chosen = 0;
    Put(&m, 0, TVariable(1LL));
    // An entry that cannot be evaluated ends the run with an error; it is not passed over as one
    // that does not match.
    EXPECT_EQ(RunSwitch(&m, 0, {Entry(99)}, &chosen), SCRIPT_UNKNOWN_RESOURCE);
    EXPECT_EQ(RunSwitch(&m, 0, {Entry(49, {12345})}, &chosen), SCRIPT_UNDEFINED_VARIABLE);
}

// value form "dst = a op b" with one operand missing: the kind and integer of dst.
struct MissingCase {
    uint32_t opcode;
    bool aMissing;
    uint32_t kind;
    // Also holds the expected Boolean, where anything but 0 means true; it is not looked at when
    // NONE is expected.
    int64_t integer;
};

TEST(CodeWords, OperatorsWithMissingOperands) {
    // The present operand is 6. With the right side missing, OR, XOR, shift and subtraction give
    // the 6 back, but OR with the left side missing gives NONE. Addition gives 6 either way and
    // multiplication 0. Division, remainder and AND give NONE.
    const MissingCase cases[] = {
        {OP_MULTIPLY, true, TVariable::INTEGER, 0},  {OP_MULTIPLY, false, TVariable::INTEGER, 0},
        {OP_DIVIDE, true, TVariable::NONE, 0},       {OP_MODULO, false, TVariable::NONE, 0},
        {OP_BIT_AND, false, TVariable::NONE, 0},     {OP_BIT_OR, false, TVariable::INTEGER, 6},
        {OP_BIT_OR, true, TVariable::NONE, 0},       {OP_BIT_XOR, false, TVariable::INTEGER, 6},
        {OP_SHIFT_LEFT, false, TVariable::INTEGER, 6}, {OP_SUBTRACT, false, TVariable::INTEGER, 6},
        {OP_ADD, true, TVariable::INTEGER, 6},       {OP_ADD, false, TVariable::INTEGER, 6},
        {OP_LESS, true, TVariable::BOOLEAN, 0},      {OP_LOGICAL_OR, true, TVariable::BOOLEAN, 0},
        {OP_EQUAL, true, TVariable::BOOLEAN, 0},     {OP_NOT_EQUAL, true, TVariable::BOOLEAN, 1},
    };
    for (const MissingCase& c : cases) {
        Machine m;
        m.frame[1] = 6LL;
        // The destination starts as a text, so a result of NONE must really have been written and
        // cannot be a slot left untouched.
        m.frame[0] = "old";
        const uint32_t status = m.Run({c.opcode, 0, c.aMissing ? NUL : 1u, c.aMissing ? 1u : NUL});
        ASSERT_EQ(status, 0u) << c.opcode;
        EXPECT_EQ(m.frame[0].type, c.kind) << c.opcode;
        if (c.kind == TVariable::INTEGER) {
            EXPECT_EQ(m.frame[0].value.integer, c.integer) << c.opcode;
        }
        if (c.kind == TVariable::BOOLEAN) {
            EXPECT_EQ(m.frame[0].value.boolean, c.integer != 0) << c.opcode;
        }
    }
    // == with a missing side is true exactly when the other is missing or empty.
    Machine m;
    EXPECT_EQ(m.Run({OP_EQUAL, 0, NUL, 1}), 0u);
    EXPECT_TRUE(m.frame[0].value.boolean);
    // -m and ~m give -1, !m gives true.
    for (uint32_t op : {OP_NEGATE, OP_INVERT}) {
        // A fresh machine for each operator, so the second cannot pass on the -1 left by the
        // first.
        Machine u;
        ASSERT_EQ(u.Run({op, 0, NUL}), 0u);
        EXPECT_EQ(u.frame[0].value.integer, -1);
    }
    Machine n;
    ASSERT_EQ(n.Run({OP_NOT, 0, NUL}), 0u);
    EXPECT_TRUE(n.frame[0].value.boolean);
    // A missing destination is error 41.
    Machine w;
    EXPECT_EQ(w.Run({OP_ADD, NUL, 1, 1}), SCRIPT_NULL_REFERENCE);
    EXPECT_EQ(w.Run({OP_SET_INT32, NUL, 5}), SCRIPT_NULL_REFERENCE);
}

// The frame as text: each slot's type word and text, then the status.
std::string FrameText(Machine& m, uint32_t status) {
    std::string out;
    for (TVariable& v : m.frame) {
        out += std::to_string(v.type) + ":";
        // For a reference only the type word is written; where it points to slot 0, that slot has
        // its own place in the text, and one without a target has nothing to show.
        if (v.type != TVariable::REFERENCE) {
            const char16_t* w = v.WString(0u);
            for (size_t i = 0; w && w[i]; ++i) out += static_cast<char>(w[i] < 128 ? w[i] : '?');
        }
        out += " ";
    }
    return out + "status " + std::to_string(status);
}

// A row has no expected result: the general handlers supply it at run time, so a new row needs
// only code and starting slots.
struct ShortcutCase {
    const char* name;
    Words code;
    TVariable slots[3];
    bool referenceIn3; // slot 3 holds a REFERENCE to slot 0 (else nothing)
};

// The interpreter's shortcuts (integer and Boolean operands in frame slots) leave the frame and
// the status exactly as the general handlers do, including where a destination is a source,
// the divisor is 0, a destination holds a text, or an operand is a REFERENCE; so does the
// decoded form of the code, also where a jump lands inside an instruction's words, on the
// second of two instructions that run as one, or where the shortcuts do not apply to a loop.
TEST(CodeWords, ShortcutsAgreeWithTheGeneralHandlers) {
    const uint32_t RAW = OPERAND_RAW;
    // An opcode plus 1 is the form that stores into its left operand, and plus 2 the one that
    // stores into its right; both take two operand words where the plain form takes three. So
    // {OP_ADD + 1, 0, 1} adds slot 1 to slot 0, as the counting loops do.
    const ShortcutCase cases[] = {
        {"dst is x", {OP_ADD, 0, 0, 1}, {TVariable(5LL), TVariable(3LL), TVariable()}, false},
        {"dst is y", {OP_SUBTRACT, 1, 0, 1}, {TVariable(5LL), TVariable(3LL), TVariable()}, false},
        {"compare into x", {OP_LESS, 0, 0, 1}, {TVariable(2LL), TVariable(3LL), TVariable()}, false},
        {"compare into y", {OP_EQUAL, 1, 0, 1}, {TVariable(3LL), TVariable(3LL), TVariable()}, false},
        {"x op x", {OP_MULTIPLY, 2, 0, 0}, {TVariable(-4LL), TVariable(), TVariable("old")}, false},
        {"divide by 0", {OP_DIVIDE, 2, 0, 1}, {TVariable(7LL), TVariable(0LL), TVariable(1LL)}, false},
        {"remainder by 0, left", {OP_MODULO + 1, 0, 1}, {TVariable(7LL), TVariable(0LL), TVariable()}, false},
        {"divide, right", {OP_DIVIDE + 2, 0, 1}, {TVariable(-7LL), TVariable(2LL), TVariable()}, false},
        {"xor, right", {OP_BIT_XOR + 2, 0, 1}, {TVariable(6LL), TVariable(3LL), TVariable()}, false},
        {"decimal operand", {OP_GREATER_EQUAL, 2, 0, 1}, {TVariable(2LL), TVariable(2.0), TVariable()}, false},
        {"post increment of itself", {OP_POST_INCREMENT, 0, 0}, {TVariable(7LL), TVariable(), TVariable()}, false},
        {"post decrement into a text", {OP_POST_DECREMENT, 1, 0}, {TVariable(7LL), TVariable("t"), TVariable()},
         false},
        {"pre decrement", {OP_PRE_DECREMENT, 0}, {TVariable(INT64_MIN), TVariable(), TVariable()}, false},
        {"literal into a text", {OP_SET_INT32, 0, 9}, {TVariable("text"), TVariable(), TVariable()}, false},
        {"literal into NONE", {OP_SET_INT32, 0, 0xFFFFFFFFu}, {TVariable(), TVariable(), TVariable()}, false},
        {"assign a text", {OP_ASSIGN, 0, 1}, {TVariable(1LL), TVariable("t"), TVariable()}, false},
        {"assign a Boolean", {OP_ASSIGN, 0, 1}, {TVariable(1LL), TVariable(true), TVariable()}, false},
        {"jump on 0", {OP_JUMP_IF_FALSE, 3, 0, OP_SET_INT32, 1, 9}, {TVariable(0LL), TVariable(), TVariable()},
         false},
        {"jump on true", {OP_JUMP_IF_TRUE, 3, 0, OP_SET_INT32, 1, 9}, {TVariable(true), TVariable(), TVariable()},
         false},
        {"no jump on a text", {OP_JUMP_IF_FALSE, 3, 0, OP_SET_INT32, 1, 9},
         {TVariable("x"), TVariable(), TVariable()}, false},
        {"through a reference", {OP_ADD, 2, 3, 1}, {TVariable(4LL), TVariable(1LL), TVariable()}, true},
        {"compound through a reference", {OP_ADD + 1, 3, 1}, {TVariable(4LL), TVariable(1LL), TVariable()}, true},
        {"raw reference operand", {OP_ADD + 1, 3 | RAW, 1}, {TVariable(4LL), TVariable(1LL), TVariable()}, true},
        {"raw reference destination", {OP_SET_INT32, 3 | RAW, 5}, {TVariable(4LL), TVariable(), TVariable()}, true},
        {"reference without target", {OP_ASSIGN, 3, 1}, {TVariable(), TVariable(1LL), TVariable()}, false},
        {"compare, left", {OP_LESS + 1, 0, 1}, {TVariable(2LL), TVariable(3LL), TVariable()}, false},
        {"compare, right", {OP_GREATER_EQUAL + 2, 0, 1}, {TVariable(2LL), TVariable(3LL), TVariable()}, false},
        {"compare itself, right", {OP_NOT_EQUAL + 2, 0, 0}, {TVariable(2LL), TVariable(), TVariable()}, false},
        {"compare a text, left", {OP_EQUAL + 1, 0, 1}, {TVariable("2"), TVariable(2LL), TVariable()}, false},
        {"declare over an integer", {OP_DECLARE, TVariable::INTEGER, 0}, {TVariable(5LL), TVariable(), TVariable()},
         false},
        {"declare a Boolean", {OP_DECLARE, TVariable::BOOLEAN, 0}, {TVariable(2.5), TVariable(), TVariable()}, false},
        {"declare a decimal", {OP_DECLARE, TVariable::DECIMAL, 0}, {TVariable(), TVariable(), TVariable()}, false},
        {"declare over a text", {OP_DECLARE, TVariable::INTEGER, 0}, {TVariable("t"), TVariable(), TVariable()},
         false},
        {"declare a text", {OP_DECLARE, TVariable::WSTRING, 0}, {TVariable(1LL), TVariable(), TVariable()}, false},
        // The jump lands on the last word of the second SET_INT32, which reads as RETURN.
        {"jump into an instruction", {OP_SET_INT32, 1, 5, OP_JUMP, 2, OP_SET_INT32, 0, OP_RETURN, OP_SET_INT32, 1, 9},
         {TVariable(), TVariable(), TVariable()}, false},
        // Counting to 5: constants read by the next instruction, a comparison tested by the next
        // jump, and a jump back onto the second instruction of such a pair.
        {"counting loop",
         {OP_SET_INT32, 0, 0, OP_SET_INT32, 1, 1, OP_ADD + 1, 0, 1, OP_SET_INT32, 2, 5, OP_LESS, 3, 0, 2,
          OP_JUMP_IF_TRUE, static_cast<uint32_t>(-13), 3},
         {TVariable(), TVariable(), TVariable()}, false},
        {"counting loop on a decimal",
         {OP_SET_INT32, 1, 1, OP_ADD + 1, 0, 1, OP_SET_INT32, 2, 5, OP_LESS, 3, 0, 2, OP_JUMP_IF_TRUE,
          static_cast<uint32_t>(-13), 3},
         {TVariable(0.5), TVariable(), TVariable()}, false},
        {"comparison through a reference tested next",
         {OP_LESS + 1, 3, 1, OP_JUMP_IF_FALSE, 3, 3, OP_SET_INT32, 2, 9}, {TVariable(4LL), TVariable(1LL), TVariable()},
         true},
        {"constant into a text read next", {OP_SET_INT32, 2, 3, OP_MULTIPLY, 1, 0, 2},
         {TVariable(4LL), TVariable(), TVariable("t")}, false},
        {"constant read next as a divisor 0", {OP_SET_INT32, 2, 0, OP_MODULO + 1, 0, 2},
         {TVariable(4LL), TVariable(), TVariable()}, false},
    };
    for (const ShortcutCase& c : cases) {
        std::string results[3]; // general handlers, shortcuts, decoded code
        for (int way = 0; way < 3; ++way) {
            Machine m;
            // Only the first of the three runs has the shortcuts off. Its result is the measure
            // for the other two.
            m.engine.fastPaths = way != 0;
            for (int i = 0; i < 3; ++i) Put(&m, static_cast<uint32_t>(i), c.slots[i]);
            // The reference has to point into this machine's own frame, so it is made here and
            // cannot be part of the table. The row for a reference without target is picked out by
            // its name, so renaming that row would change what it tests.
            if (c.referenceIn3) m.frame[3] = &m.frame[0];
            else if (std::strcmp(c.name, "reference without target") == 0) m.frame[3] = static_cast<TVariable*>(nullptr);
            // The third run goes through a method signature, as the decoded form belongs to a
            // method and not to bare words.
            const uint32_t status = way == 2 ? m.RunAsMethod(c.code) : m.Run(c.code);
            results[way] = FrameText(m, status);
        }
        EXPECT_EQ(results[1], results[0]) << c.name;
        EXPECT_EQ(results[2], results[0]) << c.name << " (decoded)";
    }
    // A run that starts inside the code (a base constructor's): on an instruction, and inside one.
    const Words sets = {OP_SET_INT32, 0, 7, OP_SET_INT32, 1, 8};
    // Word 3 is the second instruction and word 1 lies inside the first, where the 0 is read as an
    // opcode. Word 6 is just the end of the code and 9 is beyond it. What comes out is not spelled
    // out here, only that both ways agree.
    for (uint64_t skip : {3u, 1u, 6u, 9u}) {
        std::string results[2];
        for (int fast = 0; fast < 2; ++fast) {
            Machine m;
            m.engine.fastPaths = fast != 0;
            results[fast] = FrameText(m, m.RunAsMethod(sets, skip));
        }
        EXPECT_EQ(results[1], results[0]) << "from word " << skip;
    }
}

// The steps share one machine, so each finds the slots as the earlier ones left them; a new step
// must not rely on an empty frame.
TEST(CodeWords, IncrementLiteralsSelectorsAndControl) {
    Machine m;
    m.frame[0] = 7LL;
    // The destination gets the old value, 7, and only the operand goes up to 8.
    ASSERT_EQ(m.Run({OP_POST_INCREMENT, 1, 0}), 0u);
    EXPECT_EQ(m.frame[1].value.integer, 7);
    EXPECT_EQ(m.frame[0].value.integer, 8);
    // RETURN ends the method; code after it does not run.
    ASSERT_EQ(m.Run({OP_RETURN, OP_SET_INT32, 2, 1}), 0u);
    EXPECT_EQ(m.frame[2].type, TVariable::NONE);
    // RAISE with an empty error value gives -1 and an empty ERROR_MSG.
    ASSERT_EQ(m.Run({OP_RAISE, 4}), 0xFFFFFFFFu);
    EXPECT_EQ(m.engine.lastError.type, TVariable::ERROR_MSG);
    // Invalid opcodes.
    for (uint32_t op : {0u, 19u, 89u, 212u}) EXPECT_EQ(m.Run({op}), SCRIPT_UNKNOWN_STATEMENT) << op;
    // The error value takes a text and then a code; null clears both.
    static const char text[] = "bad";
    // Slot 2 first carries the text and then the 5, each assigned to the error value in turn. The
    // second assignment must add the code without dropping the text, which the checks on both
    // show.
    Words code = {OP_SET_ASTRING, 2};
    for (uint32_t w : Address(text)) code.push_back(w);
    code.insert(code.end(), {OP_ASSIGN, OPERAND_ERROR, 2, OP_SET_INT32, 2, 5, OP_ASSIGN, OPERAND_ERROR, 2});
    ASSERT_EQ(m.Run(code), 0u);
    EXPECT_EQ(m.engine.lastError.type, TVariable::ERROR_MSG);
    EXPECT_EQ(m.engine.lastError.inlineBuffer.integer, 5);
    EXPECT_EQ(std::u16string(m.engine.lastError.value.wideText), u"bad");
    ASSERT_EQ(m.Run({OP_ASSIGN, OPERAND_ERROR, NUL}), 0u);
    EXPECT_EQ(m.engine.lastError.inlineBuffer.integer, 0);
    // SET_BSTRING of an empty block; GET_LENGTH of it and of a three-unit WSTRING.
    static const uint8_t empty[] = {4, 0, 0, 0};
    Words b = {OP_SET_BSTRING, 3};
    for (uint32_t w : Address(empty)) b.push_back(w);
    m.frame[1] = u"abc";
    // GET_LENGTH counts bytes, so three units give 6. Slot 0 still holds the 8 from the increment,
    // so the NONE expected from GET_LABEL must have been written.
    b.insert(b.end(), {OP_GET_LENGTH, 2, 1, OP_GET_LABEL, 0, 1});
    ASSERT_EQ(m.Run(b), 0u);
    EXPECT_EQ(m.frame[3].type, TVariable::BSTRING);
    EXPECT_EQ(m.frame[3].length, 0);
    EXPECT_EQ(m.frame[2].value.integer, 6);
    EXPECT_EQ(m.frame[0].type, TVariable::NONE); // no label: NONE, not an empty text
}

TEST(CodeWords, AbortRequestStopsBeforeTheNextInstruction) {
    Machine m;
    // The request is set before any run. The run of an empty method must leave it pending, since
    // the next one still has to report it.
    RequestAbort(&m.engine, SCRIPT_STOPPED_BY_HOST);
    EXPECT_EQ(m.Run({}), 0u); // an empty method returns at once
    EXPECT_EQ(m.Run({OP_SET_INT32, 0, 1}), SCRIPT_STOPPED_BY_HOST);
    // The look comes before the instruction, so the first SET_INT32 has not stored anything.
    EXPECT_EQ(m.frame[0].type, TVariable::NONE);
    // The run that reports the request also clears it, so a later run on the same engine is not
    // stopped by it again.
    EXPECT_EQ(m.engine.abortRequest.load(), 0u);
}

} // namespace
