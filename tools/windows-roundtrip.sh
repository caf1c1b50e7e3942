#!/usr/bin/env bash
# Puts the example through the same edits with the Linux gdfs and with gdfs.exe
# under wine, then compares everything the two wrote, byte for byte (text
# output with the Windows line ends taken off).
#   tools/windows-roundtrip.sh LINUX_GDFS GDFS_EXE BACKUP
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 LINUX_GDFS GDFS_EXE BACKUP" >&2; exit 2; }
linux=$(realpath "$1") exe=$(realpath "$2") backup=$(realpath "$3")
export WINEPREFIX=${WINEPREFIX:-$(dirname "$exe")/wine} WINEDEBUG=-all
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

gdfs() {
  if [ "$side" = linux ]; then "$linux" "$@"; else wine "$exe" "$@"; fi
}

for side in linux windows; do
  mkdir "$work/$side"
  cd "$work/$side"
  cp "$backup" in.gdfs
  gdfs set in.gdfs --record 0 --hex "0A 1A 0D 0A 00 FF" -o set.gdfs
  gdfs add set.gdfs 12:0A3C --hex "AA BB CC" -o add.gdfs
  gdfs remove add.gdfs --record 1 -o remove.gdfs
  printf '\x0d\x0a\x1a\x0a' | gdfs set remove.gdfs 12:0A3C --from - -o stdin.gdfs
  gdfs export stdin.gdfs vars
  gdfs import vars -o import.gdfs
  gdfs dump import.gdfs --record 0 --raw -o raw.bin
  gdfs dump import.gdfs --record 0 --raw > raw-stdout.bin
  gdfs list --all in.gdfs | tr -d '\r' > list.txt
  gdfs dump in.gdfs --record 1 | tr -d '\r' > dump.txt
  cp in.gdfs inplace.gdfs
  gdfs set inplace.gdfs --record 2 --hex "01" --in-place
  # Through a Linux symbolic link (wine shows it as a plain file): the file
  # it names takes the bytes and the link stays a link.
  cp in.gdfs linked.gdfs
  ln -s linked.gdfs link.gdfs
  gdfs set link.gdfs --record 2 --hex "02" --in-place
  stat -c '%F' link.gdfs linked.gdfs > link-kinds.txt
  status=0
  gdfs check import.gdfs > /dev/null || status=$?
  echo "$status" > check-status.txt
done

if ! diff -r "$work/linux" "$work/windows"; then
  echo "windows-roundtrip: gdfs.exe and the Linux gdfs disagree (above)" >&2
  exit 1
fi
echo "windows-roundtrip: $(find "$work/linux" -type f | wc -l) files the same from gdfs.exe and the Linux gdfs"
