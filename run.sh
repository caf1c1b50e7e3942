#!/usr/bin/env bash
# Installs what is missing of what the window needs (tools/install-deps.sh
# with no option), builds it in build/ and starts Tavilon.
set -euo pipefail
cd "$(dirname "$0")"
./tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target Tavilon
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "run.sh: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set); Tavilon needs a desktop session to show its window." >&2
  exit 1
fi
exec ./build/src/app/tavilon
