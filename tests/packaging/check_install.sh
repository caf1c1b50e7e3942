#!/usr/bin/env bash
# Checks of what `cmake --install` puts under a prefix.
# Usage: check_install.sh CHECK BUILD_DIR PREFIX [EXPECTED_LIST]
# Exits 77 (reported as skipped) when a validator the check needs is missing.
set -euo pipefail
check=$1 build=$2 prefix=$3
SKIP=77

need() {
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null; then
      echo "SKIPPED: $tool is not installed (tools/install-deps.sh installs it)"
      exit $SKIP
    fi
  done
}

case "$check" in
install)
  rm -rf "$prefix"
  cmake --install "$build" --prefix "$prefix"
  ;;
file_list)
  expected=$4
  actual=$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
  if ! diff -u <(LC_ALL=C sort "$expected") <(echo "$actual"); then
    echo "installed files differ from $expected (- expected, + installed)"
    exit 1
  fi
  echo "$(echo "$actual" | wc -l) files installed, as listed"
  ;;
icons)
  # Each theme folder NxN holds a PNG of N × N pixels.
  found=0
  for png in "$prefix"/share/icons/hicolor/*/apps/tavilon.png; do
    dir=$(basename "$(dirname "$(dirname "$png")")")
    size=${dir%%x*}
    signature=$(od -An -tx1 -N8 "$png" | tr -d ' \n')
    read -r w h < <(od -An -tu1 -j16 -N8 "$png" | awk '{print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}')
    if [ "$signature" != 89504e470d0a1a0a ] || [ "$w" != "$size" ] || [ "$h" != "$size" ]; then
      echo "$png: expected a ${size}x${size} PNG, found signature $signature, $w x $h"
      exit 1
    fi
    found=$((found + 1))
  done
  [ "$found" -gt 0 ] || { echo "no icon installed"; exit 1; }
  echo "$found icons, each of its folder's size"
  ;;
desktop_entry)
  need desktop-file-validate
  entry="$prefix/share/applications/tavilon.desktop"
  out=$(desktop-file-validate "$entry" 2>&1) || { echo "$out"; exit 1; }
  # Warnings and hints do not change the exit status; they count here too.
  if [ -n "$out" ]; then echo "$out"; exit 1; fi
  echo "desktop-file-validate: $entry is valid"
  ;;
metainfo)
  need appstreamcli
  for file in "$prefix"/share/metainfo/*.metainfo.xml; do
    out=$(appstreamcli validate --no-net "$file" 2>&1) || { echo "$out"; exit 1; }
    if grep -q '^[EW]:' <<<"$out"; then echo "$out"; exit 1; fi
    echo "$out"
  done
  ;;
man_pages)
  need groff man
  pages=("$prefix"/share/man/man1/*.1.gz "$prefix"/share/man/man5/*.5.gz)
  [ -e "${pages[0]}" ] || { echo "no manual page installed"; exit 1; }
  for page in "${pages[@]}"; do
    warnings=$(zcat "$page" | groff -man -t -ww -z 2>&1)
    if [ -n "$warnings" ]; then echo "$page: groff warns:"; echo "$warnings"; exit 1; fi
    text=$(MANWIDTH=80 man -l "$page" 2>&1)
    headings=(NAME DESCRIPTION)
    # A file format's page has no command line to show.
    [[ $page == */man1/* ]] && headings+=(SYNOPSIS)
    for heading in "${headings[@]}"; do
      grep -q "^$heading" <<<"$text" || { echo "$page: no $heading section"; echo "$text"; exit 1; }
    done
  done
  # gdfs(1) has a part for every command the installed gdfs offers.
  text=$(MANWIDTH=200 man -l "$prefix/share/man/man1/gdfs.1.gz" 2>&1)
  for heading in COMMANDS "EXIT STATUS" EXAMPLES; do
    grep -q "^$heading\$" <<<"$text" || { echo "gdfs(1) has no $heading section"; exit 1; }
  done
  commands=$("$prefix/bin/gdfs" --help | awk '/^Subcommands:/ { on = 1; next } on && /^  [a-z]/ { print $1; next } on { exit }')
  [ -n "$commands" ] || { echo "gdfs --help lists no commands"; exit 1; }
  for cmd in $commands; do
    grep -q "^   gdfs $cmd\$" <<<"$text" || { echo "gdfs(1) has no part for gdfs $cmd"; exit 1; }
  done
  # tavilon(1) points at the example where this install put it.
  example="$prefix/share/doc/tavilon/examples/example.gdfs"
  [ -f "$example" ] || { echo "$example is not installed"; exit 1; }
  MANWIDTH=200 man -l "$prefix/share/man/man1/tavilon.1.gz" | grep -qF "$example" ||
    { echo "tavilon(1) does not name $example"; exit 1; }
  # Each page points at the others.
  for page in gdfs.1 tavilon.1; do
    MANWIDTH=200 man -l "$prefix/share/man/man${page##*.}/$page.gz" | grep -q 'gdfs(5)' ||
      { echo "$page does not point at gdfs(5)"; exit 1; }
  done
  echo "${#pages[@]} manual pages render without warnings"
  ;;
*)
  echo "check_install.sh: unknown check $check" >&2
  exit 2
  ;;
esac
