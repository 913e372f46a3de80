#!/bin/sh
# Builds the optimised configuration and runs the demonstration program.
set -e
cd "$(dirname "$0")/.."
sh scripts/setup-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARN_BUILD_TESTS=OFF
cmake --build build/release
./build/release/examples/quarn_demo
