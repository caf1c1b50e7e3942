#!/usr/bin/env bash
# The Windows download: unpacks the zip, checks what it holds (one folder:
# tavilon.exe, gdfs.exe and three texts with Windows line ends), then runs
# the gdfs.exe inside under wine on the example beside the Linux gdfs.
#   check_windows_zip.sh ZIP LINUX_GDFS BACKUP
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 ZIP LINUX_GDFS BACKUP" >&2; exit 2; }
zip=$(realpath "$1") linux=$(realpath "$2") backup=$(realpath "$3")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export WINEDEBUG=-all WINEPREFIX=${WINEPREFIX:-$work/wine}

cd "$work"
cmake -E tar xf "$zip"
folder=$(basename "$zip" .zip)
expected="$folder/LICENSE.txt
$folder/README.txt
$folder/THIRD-PARTY-NOTICES.txt
$folder/gdfs.exe
$folder/tavilon.exe"
actual=$(find . -path ./wine -prune -o -type f -print | sed 's|^\./||' | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  echo "$zip holds other files than expected:"; diff -u <(echo "$expected") <(echo "$actual") || true
  exit 1
fi

for text in README.txt LICENSE.txt THIRD-PARTY-NOTICES.txt; do
  file=$folder/$text
  lines=$(wc -l < "$file")
  crlf=$(grep -c $'\r$' "$file" || true)
  [ "$lines" -gt 0 ] && [ "$crlf" = "$lines" ] ||
    { echo "$text: $crlf of $lines lines end in CR LF"; exit 1; }
done
grep -q 'gdfs.exe list' "$folder/README.txt" || { echo "README.txt lacks the README's Windows section"; exit 1; }
grep -q 'tavilon.exe' "$folder/README.txt" || { echo "README.txt says nothing of the window"; exit 1; }
! grep -q '!\[' "$folder/README.txt" || { echo "README.txt holds the README's picture markup"; exit 1; }
# The window: a Windows program (not a console one) with its version
# information, manifest and icon, needing no DLL beside it.
objdump=x86_64-w64-mingw32-objdump
if command -v $objdump > /dev/null; then
  headers=$($objdump -p "$folder/tavilon.exe")
  grep -q 'Subsystem.*(Windows GUI)' <<<"$headers" || { echo "tavilon.exe is not a Windows GUI program"; exit 1; }
fi
# The manifest is kept as it is written, the version strings in UTF-16.
for what in Microsoft.Windows.Common-Controls PerMonitorV2 longPathAware; do
  LC_ALL=C grep -qa "$what" "$folder/tavilon.exe" || { echo "tavilon.exe's manifest lacks $what"; exit 1; }
done
for what in "tavilon.exe" "Tavilon - inspects and patches GDFS backup files"; do
  LC_ALL=C grep -qaP "$(printf '%s' "$what" | sed 's/./&\\x00/g')" "$folder/tavilon.exe" ||
    { echo "tavilon.exe's version information lacks \"$what\""; exit 1; }
done
grep -q 'Copyright (c) 2026 The Tavilon authors' "$folder/LICENSE.txt" || { echo "LICENSE.txt is not the licence"; exit 1; }
for what in libstdc++ MinGW-w64 CLI11 nlohmann; do
  grep -q "$what" "$folder/THIRD-PARTY-NOTICES.txt" || { echo "THIRD-PARTY-NOTICES.txt says nothing of $what"; exit 1; }
done

# The gdfs.exe in the zip, on the example: the same listing and verdict as
# the Linux gdfs, and the same bytes written.
cp "$backup" example.gdfs
exe=$folder/gdfs.exe
# A new wine prefix says so on its first start; let that be this one.
wine "$exe" --version > /dev/null 2>&1 || true
for args in "list --all example.gdfs" "check example.gdfs" "dump example.gdfs --record 1"; do
  read -ra argv <<<"$args"
  want_status=0 got_status=0
  want=$("$linux" "${argv[@]}" 2>&1) || want_status=$?
  got=$(wine "$exe" "${argv[@]}" 2>&1 | tr -d '\r') || got_status=$?
  if [ "$got" != "$want" ] || [ "$got_status" != "$want_status" ]; then
    echo "gdfs.exe $args says otherwise than the Linux gdfs (exit $got_status, Linux $want_status):"; diff -u <(echo "$want") <(echo "$got") || true
    exit 1
  fi
done
wine "$exe" set example.gdfs 1A:9E3F --hex "01 02 03" -o windows.gdfs
"$linux" set example.gdfs 1A:9E3F --hex "01 02 03" -o linux.gdfs
cmp windows.gdfs linux.gdfs || { echo "gdfs.exe set wrote other bytes than the Linux gdfs"; exit 1; }
echo "$(basename "$zip"): $(echo "$actual" | wc -l) files as expected; its gdfs.exe agrees with the Linux gdfs on the example"
