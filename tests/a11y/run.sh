#!/usr/bin/env bash
# The window as a screen reader meets it: a display of its own (Xvfb), a
# session bus of its own, the accessibility bus on it, and the program read
# and driven over AT-SPI by check_window.py.
#   tests/a11y/run.sh PROGRAM EXAMPLE.gdfs
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
program="$(realpath "$1")"
example="$(realpath "$2")"

# Started here, so as not to reach a user's own session; Debian's Python,
# where pyatspi is.
exec xvfb-run --auto-servernum --server-args="-screen 0 1280x1024x24 -nolisten tcp" \
    dbus-run-session -- /usr/bin/python3 "$here/check_window.py" "$program" "$example"
