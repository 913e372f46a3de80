#!/bin/sh
# Builds the test configuration (Debug, AddressSanitizer and UndefinedBehaviorSanitizer) and
# runs every test in parallel.
set -e
cd "$(dirname "$0")/.."
sh scripts/setup-deps.sh
# The clang build of the fuzz targets starts first among the tests and takes every processor
# while it compiles (QUARN_FUZZ_JOBS); the other tests start as it finishes.
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARN_SANITIZE=ON -DQUARN_FUZZ_JOBS="$(nproc)"
cmake --build build/test
cd build/test
ctest --output-on-failure -j "$(nproc)"
