#!/usr/bin/env bash
# update against `cmp -s a b || cp a b` on 512 MiB files that are equal and
# that differ in the last block. Alternating runs on the same input, page
# cache warm; prints the best time of each and the ratio ours/peer.
# Usage: bench/update.sh [BIN_DIR] (default build/bin); RUNS=n (default 5),
# SIZE_MIB=n (default 512).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
BIN=$(cd "${1:-$here/../build/bin}" && pwd)
RUNS=${RUNS:-5}
SIZE_MIB=${SIZE_MIB:-512}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

head -c $((SIZE_MIB << 20)) /dev/urandom > src
cp src last  # the same but for its last block
printf 'x' | dd of=last bs=1 seek=$(((SIZE_MIB << 20) - 100)) conv=notrunc status=none

now() { date +%s%N; }
declare -A best
# run NAME SETUP COMMAND: SETUP is not timed.
run() {
  local name=$1 setup=$2 command=$3
  sh -c "$setup"
  cat src dest > /dev/null  # both in the page cache
  local start end
  start=$(now)
  sh -c "$command" > /dev/null
  end=$(now)
  local t=$((end - start))
  if [ -z "${best[$name]:-}" ] || [ "$t" -lt "${best[$name]}" ]; then best[$name]=$t; fi
}

cp src dest
for ((i = 0; i < RUNS; i++)); do
  run update-equal : "'$BIN/update' src dest"
  run cmp-equal : "cmp -s src dest || cp src dest"
done
for ((i = 0; i < RUNS; i++)); do
  run update-differ "cp last dest" "'$BIN/update' src dest"
  run cmp-differ "cp last dest" "cmp -s src dest || cp src dest"
done
cp last dest && "$BIN/update" src dest > /dev/null && cmp -s src dest || echo "update left the files different!"

seconds() { awk -v t="$1" 'BEGIN { printf "%.3f", t / 1e9 }'; }
echo "best of $RUNS runs, ${SIZE_MIB} MiB"
for case in equal differ; do
  printf '%-7s update %7s s   cmp||cp %7s s   ratio ours/peer %s\n' "$case" \
    "$(seconds "${best[update-$case]}")" "$(seconds "${best[cmp-$case]}")" \
    "$(awk -v a="${best[update-$case]}" -v b="${best[cmp-$case]}" 'BEGIN { printf "%.2f", a / b }')"
done
