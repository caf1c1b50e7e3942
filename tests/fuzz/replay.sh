#!/usr/bin/env bash
# Replays a fuzz target's entry point, built as a plain program, over its
# seed corpus made afresh and over the inputs kept in its regressions folder
# (make fuzz puts there whatever it finds).
# Usage: replay.sh REPLAY CORPUS_MAKER REGRESSIONS_FOLDER
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 REPLAY CORPUS_MAKER REGRESSIONS_FOLDER" >&2; exit 2; }
replay=$1 maker=$2 regressions=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$maker" "$work"
inputs=("$work")
if [ -d "$regressions" ]; then
  inputs+=("$regressions")
fi
"$replay" "${inputs[@]}"
