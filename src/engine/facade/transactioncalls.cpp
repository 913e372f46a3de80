// The exported transaction and replication calls: each opens the call's frame and runs the
// table layer's side of it (MetaData's transaction members, table/calls.h).
#include "core/frame.h"
#include "table/calls.h"
#include "table/transaction.h"

// The :: in these bodies reaches the free function of the same name, which takes the MetaData; the
// plain name would find the member.
unsigned long long CQuarnix::BeginTransaction(Mode mode, unsigned int timeout) {
    return RunFrame(*this, Trim::Normal,
                    [&](MetaData* md) -> uint64_t { return ::BeginTransaction(md, mode, timeout); });
}

unsigned long long CQuarnix::EndTransaction() {
    // With no arguments to pass on, the body captures nothing and works on the record alone.
    return RunFrame(*this, Trim::None, [](MetaData* md) -> uint64_t { return ::EndTransaction(md); });
}

unsigned long long CQuarnix::AbortTransaction(bool releaseLocks) {
    return RunFrame(*this, Trim::Normal,
                    [&](MetaData* md) -> uint64_t { return ::AbortTransaction(md, releaseLocks); });
}

unsigned long long CQuarnix::CommitTransaction(bool releaseLocks) {
    return RunFrame(*this, Trim::Normal,
                    [&](MetaData* md) -> uint64_t { return ::CommitTransaction(md, releaseLocks); });
}

// The position, transaction number and length are passed as pointers, so the table layer can both
// read the caller's values and replace them. None of them is tested for null here.
unsigned long long CQuarnix::WaitNextCommit(unsigned int* fileNumber, long long* offset,
                                            unsigned int* transaction, long long* length, void* buffer,
                                            unsigned int timeout) {
    return RunFrame(*this, Trim::Normal, [&](MetaData* md) -> uint64_t {
        return calls::WaitNextCommit(md, fileNumber, offset, transaction, length, buffer, timeout);
    });
}

// Takes the same five items as WaitNextCommit in the same order, with the numbers now by value and
// the buffer read-only.
unsigned long long CQuarnix::AppendTransaction(unsigned int fileNumber, long long offset,
                                               unsigned int transaction, long long length,
                                               const void* buffer) {
    // The one call in this group that uses Trim::Force; keep that when copying the pattern of its
    // neighbours.
    return RunFrame(*this, Trim::Force, [&](MetaData* md) -> uint64_t {
        return calls::AppendTransaction(md, fileNumber, offset, transaction, length, buffer);
    });
}
