#!/bin/sh
# Builds the test configuration (Debug, AddressSanitizer and UndefinedBehaviorSanitizer) and
# runs every test in parallel.
set -e
cd "$(dirname "$0")/.."
sh scripts/setup-deps.sh
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARN_SANITIZE=ON
cmake --build build/test
cd build/test
ctest --output-on-failure -j "$(nproc)"
