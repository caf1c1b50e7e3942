#!/usr/bin/env bash
# tavilon.exe under wine on a virtual display of its own (Xvfb, wine's X11
# driver), driven by build-win/win_tests.exe with real input. The Linux gdfs
# first writes what the window must save for the same steps.
#   run.sh BUILD_WIN LINUX_GDFS BACKUP [--screenshot OUT.png] [-- gtest options]
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: $0 BUILD_WIN LINUX_GDFS BACKUP [--screenshot OUT.png] [-- gtest options]" >&2; exit 2; }
build=$(realpath "$1") gdfs=$(realpath "$2") backup=$(realpath "$3")
shift 3
shot=""
if [ "${1:-}" = --screenshot ]; then shot=$(realpath -m "$2"); shift 2; fi
[ "${1:-}" = -- ] && shift
for tool in Xvfb wine wineserver; do
  command -v $tool >/dev/null || { echo "$tool is missing: run tools/install-deps.sh --windows" >&2; exit 1; }
done

work=$(mktemp -d)
xvfb=""
export WINEDEBUG=-all WINEPREFIX=$build/wine-x11
# No Mono or Gecko: the first start would offer to download them.
export WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# ---- what the Linux gdfs writes for the window's steps ----
cp "$backup" "$work/example.gdfs"
cd "$work"
# Row by row as the window lists them: block, unit, size in hex.
"$gdfs" list example.gdfs | awk '$1 ~ /^0x/ { print $1, $2, $3 }' > list.txt
[ -s list.txt ] || { echo "gdfs list gave no rows"; exit 1; }
# The edits go to the first variable of 4 bytes or more.
row=$("$gdfs" list example.gdfs | awk '$1 ~ /^0x/ { if ($4 >= 4) { print n; exit } n++ }')
read -r block unit size < <(sed -n "$((row + 1))p" list.txt)
echo "$row $block $unit $size" > edit.txt
var="${block#0x}:${unit#0x}"
orig=$("$gdfs" dump example.gdfs "$var" --raw | od -An -v -tx1 | tr -d ' \n')
# Typed in the hex pane "41", then in the character pane "z" (7A).
"$gdfs" set example.gdfs "$var" --hex "41 7A $orig" -o set.gdfs
"$gdfs" normalize set.gdfs -o insert.gdfs
"$gdfs" set example.gdfs "$var" --hex "41 7A ${orig:4}" -o set.gdfs
"$gdfs" normalize set.gdfs -o overwrite.gdfs
"$gdfs" add example.gdfs 12:0A3C --hex "AA BB CC" -o added.gdfs
"$gdfs" normalize added.gdfs -o add.gdfs
rm set.gdfs added.gdfs
# Cut in the middle of its records: the reader stops at damage.
head -c $(( $(stat -c %s example.gdfs) / 2 )) example.gdfs > damaged.gdfs

# ---- a display of its own ----
exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
xvfb=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start:"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=:$(cat "$work/display")
if [ ! -d "$WINEPREFIX" ]; then
  echo "Making the wine prefix $WINEPREFIX (once)"
  wineboot -i > /dev/null 2>&1 || true
fi

export TAVILON_TEST_DIR=$(winepath -w "$work")
if [ -n "$shot" ]; then
  wine "$build/win_tests.exe" --screenshot "$(winepath -w "$shot")"
  echo "wrote $shot"
elif [ $# -gt 0 ]; then
  wine "$build/win_tests.exe" "$@"
else
  wine "$build/win_tests.exe" '--gtest_filter=-TavilonWindowDpi.*'
  # Again at 150 %: wine takes the display's DPI when it starts.
  wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 144 /f > /dev/null
  wineserver -w
  status=0
  TAVILON_TEST_DPI=144 wine "$build/win_tests.exe" '--gtest_filter=TavilonWindowDpi.*' || status=$?
  wine reg delete 'HKCU\Control Panel\Desktop' /v LogPixels /f > /dev/null
  wineserver -w
  exit $status
fi
