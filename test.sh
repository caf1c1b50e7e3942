#!/usr/bin/env bash
# Installs what is missing (tools/install-deps.sh --tests), builds the tests
# in build/ and runs them headless, as many at a time as there are cores;
# the ones whose timing matters run alone. TAVILON_SEED=N repeats the random
# choices of a run that failed (each random test prints its seed).
set -euo pipefail
cd "$(dirname "$0")"
./tools/install-deps.sh --tests
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVILON_BUILD_TESTS=ON -DTAVILON_BUILD_PACKAGING=ON >/dev/null
cmake --build build
QT_QPA_PLATFORM=offscreen ctest --test-dir build --output-on-failure -j"$(nproc)"
