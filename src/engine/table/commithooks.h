// Test hook of the commit: tests set `hook` to act at fixed points of a commit (pause it while
// its block is being written, or end the process once the block is complete and nothing is
// applied yet), and where a read waits for a recovery under way elsewhere.  Production code never sets it; a commit only tests it for null.
#pragma once

namespace commit_test {

enum class Point {
    StampsWritten,  // a table's stamps are written and its mutex given up; their flush follows
    EntriesWritten, // the block's entries are written, its head not yet (the block lock is held)
    BlockComplete,  // the block is complete and flushed, nothing of it is applied yet
    // Not of a commit: a read waits for another process's recovery of a dead member (before
    // each of its looks again).
    RecoveryAwaited,
};

extern void (*hook)(Point point);

} // namespace commit_test
