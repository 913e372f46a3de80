#!/bin/sh
# Builds the test configuration (Debug, AddressSanitizer and UndefinedBehaviorSanitizer) and
# runs every test in parallel; prints the total time at the end (also when a step fails).
set -e
cd "$(dirname "$0")/.."
started=$(date +%s)
# Sets used and spent to the processor time so far (user, system): times writes the shell's own
# and its children's user and system times (here, not in a subshell, which would report its own).
spent() {
    t=$(mktemp); times > "$t"
    # shellcheck disable=SC2046
    set -- $(cat "$t"); rm -f "$t"
    used=$3 spent=$4
}
# The processor time so far after a step (each step's own is the difference to the line before).
step() {
    spent
    echo "scripts/test.sh: after the $1: $used user, $spent system"
}
total() {
    status=$?
    spent
    echo "scripts/test.sh: $(($(date +%s) - started)) s wall; processor time of the set-up, build and tests:" \
         "$used user, $spent system (exit status $status)"
}
trap total EXIT
sh scripts/setup-deps.sh
step set-up
# The clang build of the fuzz targets starts first among the tests and takes every processor
# while it compiles (QUARN_FUZZ_JOBS); the other tests start as it finishes.  Its targets are
# built unoptimised (QUARN_FUZZ_OPTIMIZE): a third of the processor time of an optimised
# build, for runs of a few seconds each.
# Debug information is line tables only (-g1): enough for the sanitizers' stacks, and cheaper
# to compile and link than full debug information.  The fuzz runs keep their short CI bounds
# (README, "Longer checks", for the long form).  Each GoogleTest suite runs in one process
# (QUARN_TEST_PER_SUITE): a start-up of a test program under the sanitizers costs about a
# second of processor time, paid once per case before (some 1400 cases in 360 suites); the
# engine's long crash suites run case by case all the same, started first (tests/CMakeLists.txt,
# test_engine_PER_CASE): as one process each, the longest reached CTest's limit of 30 minutes
# for a test on a loaded machine, and the others ran end to end wherever they started.  The
# benchmarks are not built here: nothing runs them under the sanitizers (README, "Longer
# checks", builds and runs them optimised).  Programs are linked with gold, which links the
# large test programs in half the processor time of the default linker.
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARN_SANITIZE=ON -DQUARN_FUZZ_JOBS="$(nproc)" \
      -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 -DQUARN_FUZZ_SECONDS=30 -DQUARN_FUZZ_READER_SECONDS=5 \
      -DQUARN_TEST_PER_SUITE=ON -DQUARN_BUILD_BENCH=OFF -DQUARN_FUZZ_OPTIMIZE=OFF -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=gold
step configuration
cmake --build build/test
step build
cd build/test
# Allocation and release stacks of ten frames in the address sanitizer's reports instead of
# thirty: each allocation records its stack in a table that a forked child writes into page by
# page, and the crash tests fork thousands of children (a third of their time went to copying
# those pages).  What the sanitizer finds is the same.
ASAN_OPTIONS="malloc_context_size=10${ASAN_OPTIONS:+:$ASAN_OPTIONS}" ctest --output-on-failure -j "$(nproc)"
