// Script resources: ids and counters, name trees, literal pools, teardown of everything an engine
// object holds (checked by ASan and LSan), and the compile-time code blocks.
#include "script/compiler/code_block.h"
#include "script/compiler/opcodes.h"
#include "script/compiler/report.h"
#include "script/compiler/resources.h"
#include "script/value/labels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// The length stops at the first zero unit, and n + 1 units are copied so the terminator comes
// along. The caller owns the new[] array; the teardown test hands such copies to engine objects,
// which must release them with delete[].
char16_t* Copy(const char16_t* text) {
    const size_t n = std::char_traits<char16_t>::length(text);
    char16_t* copy = new char16_t[n + 1];
    std::memcpy(copy, text, (n + 1) * sizeof(char16_t));
    return copy;
}

TEST(Resources, IdsAndCounters) {
    ScriptEngine engine;
    DefinedVariableResource* first = nullptr;
    DefinedVariableResource* second = nullptr;
    ASSERT_EQ(NewVariableType(&engine, u"First", &first), 0u);
    ASSERT_EQ(NewVariableType(&engine, u"Second", &second), 0u);
    EXPECT_EQ(first->Id(), FIRST_TYPE_ID);
    // A type id is the type number times 64 plus the kind in the low six bits: the second type
    // gives 2 * 64 + 14 = 142, and 142 & 63 leaves 14.
    EXPECT_EQ(second->Id(), 142u);
    EXPECT_EQ(first->kind, RESOURCE_VARIABLE_TYPE);
    EXPECT_EQ(first->state, STATE_BY_NAME);
    EXPECT_TRUE(IsUserTypeWord(first->Id()));
    EXPECT_EQ(first->Id() & 63, TYPE_ID_KIND);
    // Words up to 14 have no type number above bit 5, so they must not pass as user types, not
    // even 14, which equals the kind bits themselves.
    for (uint32_t kind = 0; kind <= 14; ++kind) EXPECT_FALSE(IsUserTypeWord(kind));

    MethodResource* method = nullptr;
    ConstantResource* constant = nullptr;
    ASSERT_EQ(NewMethodResource(&engine, u"Run", RESOURCE_STATIC_METHOD, 0, &method), 0u);
    ASSERT_EQ(NewConstantResource(&engine, u"LIMIT", first->Id(), &constant), 0u);
    // Types and other resources count separately: two types already exist, yet the method still
    // gets the first resource id and the constant gets 2.
    EXPECT_EQ(method->Id(), FIRST_RESOURCE_ID);
    EXPECT_EQ(constant->Id(), 2u);
    EXPECT_EQ(constant->kind, CONSTANT_BY_USE);
    EXPECT_EQ(constant->ownerId, first->Id());
    EXPECT_EQ(constant->value.bits, 0u);
    EXPECT_EQ(FindResource(&engine, 1), method);
    EXPECT_EQ(FindResource(&engine, 2), constant);
    EXPECT_EQ(FindType(&engine, 142), second);
    EXPECT_EQ(FindResource(&engine, 3), nullptr);
    // Names are interned: the same text gives the same pointer.
    EXPECT_EQ(first->name, InternLabel(&engine.labels, u"First"));

    // The type number must fit in bits 6-21: the 65535th type is refused.
    engine.typeCounter = UINT16_MAX - 1;
    // The counter stands at 65534, so this type takes number 65535, the largest that 16 bits hold,
    // and its id is 65535 * 64 + 14 = 4194254.
    DefinedVariableResource* last = nullptr;
    ASSERT_EQ(NewVariableType(&engine, u"Last", &last), 0u);
    EXPECT_EQ(last->Id(), 65535u * 64 + 14);
    // last still points at the previous type here, so the null checked next shows that a refused
    // call overwrites its output pointer. The failure is also recorded in the engine as code and
    // text.
    EXPECT_EQ(NewVariableType(&engine, u"TooMany", &last), 8u);
    EXPECT_EQ(last, nullptr);
    EXPECT_EQ(LastErrorCode(&engine), 8);
    EXPECT_EQ(std::u16string(engine.lastError.value.wideText), u"Unable to allocate enough memory to complete operation.");
}

TEST(Resources, NameTreesOwnOnlyTheirNodes) {
    ScriptEngine engine;
    DefinedVariableResource* type = nullptr;
    ASSERT_EQ(NewVariableType(&engine, u"Outer::Inner", &type), 0u);
    ASSERT_EQ(AddName(&engine.names, type->name, type), 0u);
    MethodResource* method = nullptr;
    ASSERT_EQ(NewMethodResource(&engine, u"Inner", RESOURCE_MEMBER_METHOD, type->Id(), &method), 0u);
    ASSERT_EQ(AddName(&type->members, method->name, method), 0u);
    EXPECT_EQ(FindName(engine.names, u"Outer::Inner"), type);
    // Members live in a tree of their own type, so the short name is looked up there and not among
    // the engine's names.
    EXPECT_EQ(FindName(type->members, u"Inner"), method);
    EXPECT_EQ(FindName(engine.names, u"outer::inner"), nullptr); // exact order, no folding
    // Removing and deleting a name node leaves the resource and its name alone.
    WStrAVLTree* node = WStrAVLTree::Find(engine.names, u"Outer::Inner");
    // Remove takes the address of the root because the root itself can change; here the only node
    // goes. It must be unlinked before the delete, or the engine's destructor would reach a freed
    // node.
    WStrAVLTree::Remove(node, &engine.names);
    delete node;
    EXPECT_EQ(FindType(&engine, type->Id()), type);
    EXPECT_EQ(std::u16string(type->name), u"Outer::Inner");
}

TEST(Resources, TeardownOfEverything) {
    // Everything an engine object can hold, deleted by its destructor; ASan and LSan report a
    // leak, a double free or a freed permanent label.
    auto engine = std::make_unique<ScriptEngine>();
    const char16_t permanentText[] = u"Permanent";
    const char16_t* permanent = InternPermanentLabel(&engine->labels, permanentText);
    ASSERT_NE(permanent, nullptr);
    DefinedVariableResource* type = nullptr;
    ASSERT_EQ(NewVariableType(engine.get(), permanent, &type), 0u);
    ASSERT_EQ(AddName(&engine->names, type->name, type), 0u);
    MethodResource* method = nullptr;
    ASSERT_EQ(NewMethodResource(engine.get(), u"Go", RESOURCE_MEMBER_METHOD, type->Id(), &method), 0u);
    ASSERT_EQ(AddName(&type->members, method->name, method), 0u);
    // Three signatures on one method form a chain, so the destructor has to walk it and not just
    // free its head.
    for (int i = 0; i < 3; ++i) {
        MethodSignature* s = nullptr;
        ASSERT_EQ(NewMethodSignature(method, &s), 0u);
        // The signature takes over these arrays: nothing in the test deletes them, so one that
        // teardown missed would show up as a leak.
        s->inputTypes = new uint32_t[2]{2, 5};
        s->inputSlots = new uint32_t[2]{0, 1};
        s->outputTypes = new uint32_t[1]{14};
        s->code = new uint32_t[1]{OP_RETURN};
        s->codeCount = 1;
        s->parameterNames = Copy(u"a\0b");
        // The comment text comes from the engine's pool and is requested three times with the same
        // words. The pool owns it; a signature that deleted it would free it more than once.
        s->comment = PoolComment(engine.get(), u"// shared comment");
    }
    EXPECT_EQ(method->signatures->next->next->next, nullptr);
    // The constructor receives the engine's type list, which takes ownership, so there is no
    // matching delete here. The id is given by hand: 206 = 3 * 64 + 14, type number 3.
    NativeTypeResource* native = new NativeTypeResource(&engine->types, 206);
    native->name = InternLabel(&engine->labels, u"CQuarnix");
    native->memberList = new NativeMember{nullptr, PoolWStringLiteral(engine.get(), u"handle"), 8, 8, 0x10000016, 0};
    // The old head becomes the next pointer of the new one, so the list reads size, then handle,
    // then null.
    native->memberList = new NativeMember{native->memberList, PoolWStringLiteral(engine.get(), u"size"), 0, 4, 1, 0};
    EXPECT_EQ(native->kind, RESOURCE_NATIVE_TYPE);
    EXPECT_TRUE(IsTypeResource(native));
    ASSERT_EQ(AddName(&engine->names, native->name, native), 0u);
    ConstantResource* constant = nullptr;
    ASSERT_EQ(NewConstantResource(engine.get(), u"TEXT", 0, &constant), 0u);
    constant->kind = CONSTANT_WSTRING;
    // The constant only borrows this pooled text. Asking the pool for the same text further down
    // must return this very pointer.
    constant->value.text = PoolWStringLiteral(engine.get(), u"value");
    // Name and value are heap copies because the macro entry frees them; passing string literals
    // would make teardown delete static memory.
    CppDefined* macro = new CppDefined(&engine->macros, Copy(u"_WINDOWS"));
    macro->value = Copy(u"1");
    macro->hasValue = 1;
    // EXPECT_EQ on char pointers compares addresses, not characters, so this proves that the pool
    // returns one shared copy.
    EXPECT_EQ(PoolAStringLiteral(engine.get(), "abc"), PoolAStringLiteral(engine.get(), "abc"));
    const uint8_t block[] = {6, 0, 0, 0, 1, 2};
    const uint8_t* pooled = PoolBStringLiteral(engine.get(), block);
    // The pool must make its own copy, since the block is a local array. The next check passes the
    // same bytes again and gets the pooled copy back.
    EXPECT_NE(pooled, block);
    EXPECT_EQ(PoolBStringLiteral(engine.get(), block), pooled);
    EXPECT_EQ(PoolWStringLiteral(engine.get(), u"value"), constant->value.text);
    engine.reset();
}

// ---------------------------------------------------------------------------------------------
// Code blocks.

TEST(CodeBlocks, Temporaries) {
    CodeBlock outer;
    InitCodeBlock(&outer, true, nullptr);
    // The result is the slot number added to 0x40000000. The second argument is the outermost
    // block, which holds the bitmap and the frame size for its nested blocks; the last one says
    // whether to mark the slot as taken.
    EXPECT_EQ(AllocateTemporary(&outer, &outer, true), 0x40000000u);
    EXPECT_EQ(outer.frameSize, 1u);
    EXPECT_EQ(outer.temporaryBitmapSize, 4u);
    EXPECT_EQ(AllocateTemporary(&outer, &outer, false), 0x40000001u); // not marked: handed out again
    EXPECT_EQ(AllocateTemporary(&outer, &outer, true), 0x40000001u);
    EXPECT_EQ(outer.frameSize, 2u);
    // Declared variables come first: temporaries start above them.
    outer.variableCount = 3;
    // Slots 0 to 2 now belong to variables, so the search starts at 3 and passes over slot 2 even
    // though its bit is clear.
    EXPECT_EQ(AllocateTemporary(&outer, &outer, true), 0x40000003u);
    // A scope far beyond the bitmap: it grows in steps of 4 bytes until the slot's byte fits.
    CodeBlock inner;
    OpenNestedBlock(&inner, &outer);
    // A nested block starts after its parent's variables, 0 + 3 = 3. The parent's temporary in
    // slot 3 does not move this start; its bitmap bit keeps it from being handed out again.
    EXPECT_EQ(inner.firstSlot, 3u);
    inner.variableCount = 100; // slot 103, byte 12
    // The scope starts at 3 + 100 = 103. Byte 12 needs 13 bytes, so the bitmap grows from 4
    // through 8 and 12 to 16, and the frame becomes 103 + 1 = 104 slots.
    EXPECT_EQ(AllocateTemporary(&inner, &outer, true), 0x40000000u + 103);
    EXPECT_EQ(outer.temporaryBitmapSize, 16u);
    EXPECT_EQ(outer.frameSize, 104u);
    // A full byte is skipped whole; bits below the scope are never looked at.
    std::memset(outer.temporaryBitmap, 0xFF, 14);
    inner.variableCount = 0;
    // The 14 filled bytes cover slots 0 to 111, so the search from slot 3 finds its first clear
    // bit at 14 * 8 = 112.
    EXPECT_EQ(AllocateTemporary(&inner, &outer, true), 0x40000000u + 112);
    EXPECT_EQ(inner.frameSize, 0u); // only the outermost block counts the frame
    FreeCodeBlock(&inner);
    FreeCodeBlock(&outer);
    EXPECT_EQ(outer.temporaryBitmap, nullptr);
}

TEST(CodeBlocks, ChunksJumpsAndTeardown) {
    CodeBlock outer;
    InitCodeBlock(&outer, false, nullptr);
    // This list head is a local that neither block owns; the blocks only hold its address. Patches
    // added through either of them land here, and the test must delete them itself.
    JumpPatch* loopBreaks = nullptr;
    outer.breakList = &loopBreaks;
    CodeBlock inner;
    OpenNestedBlock(&inner, &outer);
    EXPECT_EQ(inner.breakList, &loopBreaks); // shared by reference
    EXPECT_EQ(inner.continueList, nullptr);
    // A loop: condition, body with a break, jump back.
    const uint32_t head[] = {OP_JUMP_IF_FALSE, 0, 3};
    ASSERT_EQ(EmitWords(&outer, head, 3), 0u);
    // The address of the displacement word is saved now because lastEmitted moves with the next
    // EmitWords.
    uint32_t* exitDisp = &outer.lastEmitted[1];
    const uint32_t breakJump[] = {OP_JUMP, 0};
    ASSERT_EQ(EmitWords(&outer, breakJump, 2), 0u);
    // The word count after the jump is stored with the patch, because displacements count from the
    // end of the instruction: the break ends at word 5 and lands on 7, so its displacement becomes
    // 2.
    ASSERT_EQ(AddJumpPatch(inner.breakList, &outer.lastEmitted[1], outer.wordCount), 0u);
    ASSERT_EQ(AddJumpPatch(&outer.breakHead, exitDisp, 3), 0u);
    // This jump ends at word 7, so -7 leads back to word 0, the loop condition.
    const uint32_t back[] = {OP_JUMP, static_cast<uint32_t>(-7)};
    ASSERT_EQ(EmitWords(&outer, back, 2), 0u);
    EXPECT_EQ(outer.wordCount, 7u);
    // Both lists must be resolved before the chunks are joined: patches point into the chunks, and
    // the joined array is a separate copy that later patching would not reach.
    ResolveJumpList(loopBreaks, outer.wordCount);
    ResolveJumpList(outer.breakHead, outer.wordCount);
    uint32_t count = 0;
    uint32_t* code = JoinCodeChunks(&outer, &count);
    ASSERT_EQ(count, 7u);
    std::string listing;
    EXPECT_EQ(ListCode(code, count, &listing), 0u);
    EXPECT_EQ(listing, "0000 JUMP_IF_FALSE -> 0007, @3\n0003 JUMP -> 0007\n0005 JUMP -> 0000\n");
    delete[] code;
    // Names and case labels are freed with their blocks.
    ASSERT_NE(AppendVariableName(&inner, u"i", 1), nullptr);
    // Two chained entries make sure that the block frees the whole list of cases.
    outer.caseHead = new CaseEntry{OP_SET_INT32, 3, 5, new CaseEntry{0, 5, 0, nullptr}};
    FreeCodeBlock(&inner);
    FreeCodeBlock(&outer);
    // Freeing the blocks leaves these patches alive. Their word pointers refer to code that is
    // gone by now, so only next is read, and it is read before the delete.
    while (JumpPatch* p = loopBreaks) {
        loopBreaks = p->next;
        delete p;
    }
    EXPECT_EQ(outer.chunkHead, nullptr);
    EXPECT_EQ(outer.breakHead, nullptr);
    EXPECT_EQ(outer.caseHead, nullptr);
    EXPECT_EQ(inner.variableNames, nullptr);
}

} // namespace
