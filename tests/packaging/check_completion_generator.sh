#!/usr/bin/env bash
# The completion is made from whatever gdfs's help says: a gdfs with a
# command and options the real one does not have yet gets them completed.
# Usage: check_completion_generator.sh SOURCE_DIR
set -euo pipefail
src=$(realpath "$1")
bash_completion=/usr/share/bash-completion/bash_completion
[ -f "$bash_completion" ] || { echo "SKIPPED: bash-completion is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A gdfs that only answers --help, in CLI11's layout.
cat > "$work/gdfs" <<'FAKE'
#!/bin/sh
case "$1" in
--help) cat <<'TEXT'
Usage: gdfs [OPTIONS] SUBCOMMAND

Options:
  -h,--help                   Print this help message and exit
  --version                   Display program version information and exit

Subcommands:
  list                        one line per listed variable
  recover                     write what is readable of a damaged backup


Run gdfs COMMAND --help for each command's options and an example.
TEXT
;;
list) printf 'Usage: gdfs list [OPTIONS] FILE\n\nOptions:\n  -h,--help                   Print this help message and exit\n' ;;
recover) cat <<'TEXT'
write what is readable of a damaged backup
Usage: gdfs recover [OPTIONS] FILE [PATCH]

Positionals:
  FILE TEXT REQUIRED          the backup
  PATCH TEXT                  a file

Options:
  -h,--help                   Print this help message and exit
  --keep-going                go on past the damage
  -o,--output OUT REQUIRED    the backup to write
  --limit N                   at most N records


Example:
  gdfs recover broken.gdfs -o fixed.gdfs
TEXT
;;
*) exit 2 ;;
esac
FAKE
chmod +x "$work/gdfs"
cmake -DGDFS="$work/gdfs" -DTEMPLATE="$src/packaging/gdfs.bash-completion.in" -DOUT="$work/completion" \
  -P "$src/packaging/GdfsCompletion.cmake"

cd "$work"
touch broken.gdfs patch.txt
cases=(
  "gdfs |list recover "
  "gdfs recover -|--help --keep-going --limit --output -h -o "
  "gdfs recover --limit |"
  "gdfs recover b|broken.gdfs "
  "gdfs recover broken.gdfs p|patch.txt "
  "gdfs recover broken.gdfs patch.txt |"
)
results=$(
  # shellcheck source=/dev/null
  source "$bash_completion"
  # shellcheck source=/dev/null
  source "$work/completion"
  # shellcheck source=../../tools/completion-driver.bash
  source "$src/tools/completion-driver.bash"
  for case in "${cases[@]}"; do
    gdfs_complete_line "${case%%|*}"
    gdfs_offered
    printf '%s|%s\n' "${case%%|*}" "$OFFERED"
  done
)
if ! diff -u <(printf '%s\n' "${cases[@]}") <(echo "$results"); then
  echo "the completion made from this help offers something else (- expected, + offered)"
  exit 1
fi
echo "a command and options gdfs's help names are completed without a change to the completion"
