#!/usr/bin/env bash
# How long a Tab takes in the bash completion for gdfs on a backup of a
# million variables, beside `gdfs list` of the same file (what the first Tab
# runs), in turn (A B A B ...) so the comparison holds while the machine's
# speed drifts. Prints the median wall time of each.
#   bench/bench_completion.sh BUILD_DIR [RUNS]
set -euo pipefail
build=$(realpath "$1") runs=${2:-5}
src=$(realpath "$(dirname "$0")/..")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$build/tools/gen_backup" --count 1000000 --size 4 --variant 7 big.gdfs 2>/dev/null
PATH=$build/src/cli:$PATH

# shellcheck source=/dev/null
source /usr/share/bash-completion/bash_completion
# shellcheck source=/dev/null
source "$build/packaging/completion/gdfs"
# shellcheck source=../tools/completion-driver.bash
source "$src/tools/completion-driver.bash"

block=$(gdfs list big.gdfs | awk 'NR == 2 { print substr($1, 3) }')
unit=$(gdfs list big.gdfs | awk 'NR == 2 { print substr($2, 3, 2) }')
labels=("gdfs list big.gdfs > /dev/null (peer)"
        "first Tab: gdfs dump big.gdfs <Tab>"
        "next Tab:  gdfs dump big.gdfs $block:<Tab>"
        "next Tab:  gdfs dump big.gdfs $block:$unit<Tab>")
declare -A ms
for ((run = 0; run < runs; run++)); do
  for i in 0 1 2 3; do
    case $i in
      1) _gdfs_cache_file= ;; # a new shell, or a changed file
    esac
    start=$EPOCHREALTIME
    case $i in
      0) gdfs list big.gdfs > /dev/null ;;
      1) gdfs_complete_line "gdfs dump big.gdfs " ;;
      2) gdfs_complete_line "gdfs dump big.gdfs $block:" ;;
      3) gdfs_complete_line "gdfs dump big.gdfs $block:$unit" ;;
    esac
    end=$EPOCHREALTIME
    ms[$i]+=" $(( (${end/./} - ${start/./}) / 1000 ))"
  done
done
echo "bash completion for gdfs, 1,000,000 variables, median of $runs runs:"
for i in 0 1 2 3; do
  # shellcheck disable=SC2086
  median=$(printf '%s\n' ${ms[$i]} | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  printf '  %-48s %6s ms\n' "${labels[i]}" "$median"
done
