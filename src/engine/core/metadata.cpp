// The database record: error text, scratch buffers and the check of its transaction state.
#include "core/metadata.h"

#include "core/controlfile.h"
#include "core/slotwords.h"

#include <cstdlib>

bool InListedTransactionState(const MetaData& record) {
    const uint64_t slot = record.memberSlotOffset;
    switch (record.transactionNumber) {
        case 0: // NO DATABASE, OPEN
            return slot == 0 && !record.holdsDatabaseMutex;
        case 1: // EXCLUSIVE: the range, or the database mutex (mode 98); GIVEN UP: neither
            return record.holdsDatabaseMutex ? slot == 0 : slot == CONTROL_EXCLUSIVE_RANGE || slot == 0;
        case 0xFFFFFFFF: // LOCK-FREE
            return slot == 0 && !record.holdsDatabaseMutex;
        default: // SHARED MEMBER: its slot; GIVEN UP: none
            return slot != CONTROL_EXCLUSIVE_RANGE && !record.holdsDatabaseMutex;
    }
}

MetaData::~MetaData() {
    ForgetMemberSlotWords(this);
    TrimScratchBuffers(true);
    std::free(folder);
    std::free(secondPath);
    std::free(errorText);
}

void MetaData::FreeErrorText() {
    std::free(errorText);
    errorText = nullptr;
}

void MetaData::SetErrorText(char16_t* text) {
    std::free(errorText);
    errorText = text;
}

uint8_t* MetaData::GrowScratch(unsigned n, uint64_t need, uint32_t granularity) {
    const unsigned i = n - 1;
    if (need <= scratchCapacity[i]) return scratch[i];
    if (granularity == 0) granularity = 1;
    const uint64_t size = (need + granularity - 1) / granularity * granularity;
    if (size > UINT32_MAX) return nullptr;
    void* grown = std::realloc(scratch[i], static_cast<size_t>(size));
    if (!grown) return nullptr;
    scratch[i] = static_cast<uint8_t*>(grown);
    scratchCapacity[i] = static_cast<uint32_t>(size);
    return scratch[i];
}

namespace {

// The capacity a scratch buffer keeps between calls.
constexpr uint32_t ScratchKept(unsigned i) {
    return i < 3 || i + 1 == PAGE_SCRATCH ? 4096 : 2048;
}

} // namespace

void MetaData::TrimScratchBuffers(bool force) {
    // Every call ends here: one pass without branches finds the usual case, nothing to trim.
    bool over = force;
    for (unsigned i = 0; i < SCRATCH_BUFFERS; ++i) over |= scratchCapacity[i] > ScratchKept(i);
    if (!over) return;
    for (unsigned i = 0; i < SCRATCH_BUFFERS; ++i) {
        const uint32_t limit = ScratchKept(i);
        if (force || scratchCapacity[i] > limit) {
            std::free(scratch[i]);
            scratch[i] = nullptr;
            scratchCapacity[i] = 0;
        }
    }
}
