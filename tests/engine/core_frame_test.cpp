// The frame of a call: mutex waits (also on a mutex abandoned by a killed process), failures
// turned into result words, state checks and the trimming of the scratch buffers.
#include "core/frame.h"
#include "engine/core_test_util.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using core_test::Child;

// A null errorText means that no failure text is stored. A std::u16string can't be built from
// null, so a placeholder stands in that no expected text here equals.
std::u16string Text(const MetaData* md) {
    return md->errorText ? md->errorText : u"<none>";
}

// Whether another process can take the named mutex at once (it is not held here).
bool FreeForOthers(const core_test::MutexName& name) {
    // The probe runs in another process because a Windows mutex can be taken again by the thread
    // that owns it, so a wait here couldn't show that it was still held. The zero limit tries once
    // without blocking, and WAIT_ABANDONED counts as free because it grants ownership too.
    Child probe([&](int) {
        HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
        const DWORD wait = WaitForSingleObject(mutex, 0);
        return wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED ? 0 : 1;
    });
    return probe.Join() == 0;
}

TEST(CoreFrame, WaitTimesOutWhileAnotherProcessHoldsTheMutexAndOwnsItOnceTheHolderIsKilled) {
    const core_test::MutexName name("abandoned");
    Child holder([&](int ready) {
        HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
        if (WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) return 1;
        // Signalled only once the mutex is owned, so the first wait after WaitReady is sure to
        // meet a held mutex.
        Child::Signal(ready);
        Child::Park();
        return 0;
    });
    ASSERT_TRUE(holder.WaitReady());

    CQuarnix q;
    MetaData* md = CQuarnixAccess::Record(q);
    md->databaseMutex = CreateMutexW(nullptr, FALSE, name.c_str());
    ASSERT_NE(md->databaseMutex, nullptr);
    const auto waitFor = [&](DWORD limit) {
        return RunFrame(q, Trim::None, [&](MetaData* record) -> uint64_t {
            MutexGuard guard;
            if (uint64_t r = guard.Wait(record, record->databaseMutex, limit)) return r;
            EXPECT_TRUE(guard.Owned());
            return 0;
        });
    };
    // 0x102 is 258, WAIT_TIMEOUT, and the 0x200000000 above it marks a Windows code.
    EXPECT_EQ(waitFor(0), 0x200000102ull);
    EXPECT_EQ(Text(md), u"Unable to complete operation, have timed out.");

    holder.Kill();
    // The holder was killed without releasing the mutex, so Windows reports it as abandoned but
    // still gives ownership to the waiter. The handle opened by this process keeps the mutex
    // object in existence meanwhile. The guard has to treat this as success, hence 0.
    EXPECT_EQ(waitFor(600000), 0u);
    EXPECT_EQ(md->errorText, nullptr);
    EXPECT_TRUE(FreeForOthers(name)); // the guard released it at the end of the work
    CloseHandle(md->databaseMutex);
    md->databaseMutex = nullptr;
}

TEST(CoreFrame, MissingMutexIsWindowsCode6) {
    MetaData md;
    MutexGuard guard;
    EXPECT_EQ(guard.Wait(&md, nullptr, 30000, u"C:\\t.qst"), 0x200000006ull);
    EXPECT_FALSE(guard.Owned());
    EXPECT_EQ(Text(&md), u"Invalid handle given for operation to complete.\r\nFile name: \"C:\\t.qst\".");
}

TEST(CoreFrame, FailuresInsideTheWorkBecomeResultsAndTheMutexIsReleased) {
    const core_test::MutexName name("throwing");
    CQuarnix q;
    MetaData* md = CQuarnixAccess::Record(q);
    md->databaseMutex = CreateMutexW(nullptr, FALSE, name.c_str());
    struct Case {
        int thrown;
        uint64_t result;
        const char16_t* text;
    } cases[] = {
        {0, 0x200000008ull, u"Unable to allocate enough memory to complete operation."},
        {1, 0x10000003Bull,
         u"An unclassified error has occurred while executing operation.\r\nString1 = (null).\r\nString2 = "
         u"(null).\r\nInteger1 = 0, Integer2 = 0, Integer3 = 0"},
    };
    for (const Case& c : cases) {
        // Both exceptions leave the work while the guard owns the mutex. Unwinding destroys the
        // guard and so releases it, and RunFrame turns bad_alloc into Windows code 8 and the other
        // exception into engine code 59 (0x3B).
        const uint64_t result = RunFrame(q, Trim::None, [&](MetaData* record) -> uint64_t {
            MutexGuard guard;
            if (uint64_t r = guard.Wait(record, record->databaseMutex, 30000)) return r;
            if (c.thrown == 0) throw std::bad_alloc();
            throw std::runtime_error("unexpected");
        });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(Text(md), c.text);
        EXPECT_TRUE(FreeForOthers(name));
    }
    CloseHandle(md->databaseMutex);
    md->databaseMutex = nullptr;
}

TEST(CoreFrame, EachCallStartsWithoutThePreviousTextUnlessItKeepsIt) {
    CQuarnix q;
    MetaData* md = CQuarnixAccess::Record(q);
    RunFrame(q, Trim::None, [](MetaData* record) { return FormatEngineError(record, ENGINE_WRONG_CONTEXT); });
    // ErrorText::Keep lets this call see the text left by the one before. The next call, without
    // it, finds null already inside its work, so the clearing happens at the start of a call.
    EXPECT_EQ(
        RunFrame(
            q, Trim::None, [](MetaData* record) { return record->errorText ? 1u : 0u; }, ErrorText::Keep),
        1u);
    EXPECT_EQ(RunFrame(q, Trim::None, [](MetaData* record) { return record->errorText ? 1u : 0u; }), 0u);
    EXPECT_EQ(md->errorText, nullptr);
}

TEST(CoreFrame, StateChecksGiveTheirCodes) {
    MetaData md;
    EXPECT_EQ(CheckTransaction(&md), 0x100000003ull);
    EXPECT_EQ(CheckNotOpen(&md), 0u);
    EXPECT_EQ(CheckExclusive(&md), 0x100000004ull);
    EXPECT_EQ(CheckLockedRange(&md), 0x100000005ull);
    md.controlFile = reinterpret_cast<HANDLE>(0x10); // never used as a handle here
    // An open control file alone isn't enough: CheckTransaction still fails, while CheckNotOpen
    // already gives 0x22, code 34.
    EXPECT_EQ(CheckTransaction(&md), 0x100000003ull);
    EXPECT_EQ(CheckNotOpen(&md), 0x100000022ull);
    md.transactionNumber = 1;
    md.memberSlotOffset = 32;
    md.ownerThread = GetCurrentThreadId();
    EXPECT_EQ(CheckTransaction(&md), 0u);
    EXPECT_EQ(CheckExclusive(&md), 0u);
    EXPECT_EQ(CheckLockedRange(&md), 0u);
    EXPECT_EQ(CheckOwnerThread(&md), 0u);
    md.ownerThread += 1;
    EXPECT_EQ(CheckOwnerThread(&md), 0x10000001Cull);
    EXPECT_EQ(Text(&md), u"Unable to complete operation of different thread.");
    // CheckExclusive refuses this transaction number with code 4, just as it refused the fresh
    // record.
    md.transactionNumber = 0xFFFFFFFF;
    EXPECT_EQ(CheckExclusive(&md), 0x100000004ull);
    md.controlFile = INVALID_HANDLE_VALUE;
}

TEST(CoreFrame, ScratchBuffersGrowByTheirRoundingAndKeepTheirContents) {
    MetaData md;
    uint8_t* first = md.GrowScratch(2, 10);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(md.ScratchCapacity(2), 1024u);
    first[9] = 0x5A;
    EXPECT_EQ(md.GrowScratch(2, 1024), first);
    // 1025 rounded up to a multiple of 512 gives 1536, where the default step turned 10 into 1024.
    // Growth may move the buffer, so first mustn't be used after this line.
    uint8_t* grown = md.GrowScratch(2, 1025, 512);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(md.ScratchCapacity(2), 1536u);
    EXPECT_EQ(grown[9], 0x5A);
    EXPECT_EQ(md.GrowScratch(3, 0x100000000ull), nullptr); // beyond a 32-bit capacity
    EXPECT_EQ(md.ScratchCapacity(3), 0u);
}

TEST(CoreFrame, TrimFreesBuffersOverTheirLimitsOrAllWhenForced) {
    CQuarnix q;
    MetaData* md = CQuarnixAccess::Record(q);
    // Buffers 1 to 3 and 8 are kept up to 4096 bytes, 4 to 7 up to 2048.
    const uint32_t sizes[SCRATCH_BUFFERS] = {4096, 4097, 1024, 2048, 2049, 64, 3000, 4097};
    const bool kept[SCRATCH_BUFFERS] = {true, false, true, true, false, true, false, false};
    // A step of 1 makes each capacity exactly the size asked for, so sizes such as 4096 and 4097
    // fall on either side of a limit.
    const auto fill = [&](MetaData* record) -> uint64_t {
        for (unsigned n = 1; n <= SCRATCH_BUFFERS; ++n)
            if (!record->GrowScratch(n, sizes[n - 1], 1)) return 1;
        return 0;
    };
    ASSERT_EQ(RunFrame(q, Trim::None, fill), 0u);
    for (unsigned n = 1; n <= SCRATCH_BUFFERS; ++n) EXPECT_EQ(md->ScratchCapacity(n), sizes[n - 1]);
    // The buffers are already large enough, so fill leaves them alone and the limits decide.
    // Trimming has to follow the work: under Trim::Force below, fill grows the freed buffers
    // again, and still all of them end up empty.
    ASSERT_EQ(RunFrame(q, Trim::Normal, fill), 0u);
    for (unsigned n = 1; n <= SCRATCH_BUFFERS; ++n) {
        EXPECT_EQ(md->ScratchCapacity(n), kept[n - 1] ? sizes[n - 1] : 0u) << n;
        EXPECT_EQ(md->Scratch(n) != nullptr, kept[n - 1]) << n;
    }
    ASSERT_EQ(RunFrame(q, Trim::Force, fill), 0u);
    for (unsigned n = 1; n <= SCRATCH_BUFFERS; ++n) {
        EXPECT_EQ(md->ScratchCapacity(n), 0u);
        EXPECT_EQ(md->Scratch(n), nullptr);
    }
}

} // namespace
