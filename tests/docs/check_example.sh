#!/usr/bin/env bash
# The worked example "Carry a change to many backups" is a real run: the
# README and the manual page show the same commands and output, and running
# those commands with the built gdfs on a fleet made from the example backup
# prints exactly that.
# Usage: check_example.sh GDFS README GDFS_H2M EXAMPLE_BACKUP
set -euo pipefail
gdfs=$(realpath "$1") readme=$(realpath "$2") h2m=$(realpath "$3") example=$(realpath "$4")

# The README's code block in that section, its four-space indent taken off.
from_readme=$(awk '
  /^## / { on = ($0 == "## Carry a change to many backups") ; next }
  on && /^    / { print substr($0, 5); seen = 1; next }
  on && seen && /^$/ { print ""; next }
  on && seen && !/^    / { exit }' "$readme")
# The manual page's .nf block after its "Carry a change" line, unescaped.
from_man=$(awk '
  /^Carry a change to many backups/ { on = 1; next }
  on && /^\.nf/ { inside = 1; next }
  inside && /^\.fi/ { exit }
  inside { print }' "$h2m" | sed -e 's/\\-/-/g' -e 's/\\e/\\/g' -e 's/^\\&//')
[ -n "$from_readme" ] || { echo "README.md has no example under \"## Carry a change to many backups\""; exit 1; }
if [ "$from_readme" != "$from_man" ]; then
  echo "README.md and gdfs.h2m show different examples (- README, + manual page):"
  diff -u <(echo "$from_readme") <(echo "$from_man") || true
  exit 1
fi

# The fleet the example starts from.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
export PATH="$(dirname "$gdfs"):$PATH"
cp "$example" site-a.gdfs
mkdir fleet
cp "$example" fleet/north.gdfs
cp "$example" fleet/south.gdfs
gdfs set "$example" 1a:9e3f --hex "2F 0F AD 5D 00 5E 14 E2 8D" -o fleet/east.gdfs
gdfs set "$example" 1a:9e3f --hex "01 02 03 04" -o fleet/west.gdfs
gdfs add fleet/west.gdfs 12:0a3c --hex "AA BB CC" --in-place

# Each "$ " line runs in one shell, in turn; the transcript must be the block.
# $? is carried over the printed command lines, so "echo $?" works as typed.
script="s=0"$'\n'
while IFS= read -r line; do
  if [[ $line == '$ '* ]]; then
    script+="printf '%s\\n' $(printf '%q' "$line")"$'\n'
    script+="(exit \$s); { ${line#\$ } ; } 2>&1; s=\$?"$'\n'
  fi
done <<<"$from_readme"
transcript=$(bash -c "$script" 2>&1 || true)
if [ "$transcript" != "$from_readme" ]; then
  echo "The example's output has changed (- README and manual page, + real run):"
  diff -u <(echo "$from_readme") <(echo "$transcript") || true
  exit 1
fi
echo "the example runs as shown ($(grep -c '^\$ ' <<<"$from_readme") commands)"
