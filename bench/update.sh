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

# Wall time and processor time (user + system) of one command, in ms.
TIMEFORMAT='%3R %3U %3S'
timed() {
  local t
  t=$({ time "$@" > /dev/null 2>&1; } 2>&1)
  awk -v t="$t" 'BEGIN { split(t, f, " "); printf "%d %d\n", f[1] * 1000, (f[2] + f[3]) * 1000 }'
}
declare -A best cpu
# run NAME SETUP COMMAND: SETUP is not timed.
run() {
  local name=$1 setup=$2 command=$3
  sh -c "$setup"
  cat src dest > /dev/null  # both in the page cache
  sync  # no write-back of the setup left running into the timed command
  local wall processor
  read -r wall processor < <(timed sh -c "$command")
  if [ -z "${best[$name]:-}" ] || [ "$wall" -lt "${best[$name]}" ]; then best[$name]=$wall; fi
  if [ -z "${cpu[$name]:-}" ] || [ "$processor" -lt "${cpu[$name]}" ]; then cpu[$name]=$processor; fi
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

seconds() { awk -v t="$1" 'BEGIN { printf "%.3f", t / 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }
echo "best of $RUNS runs, ${SIZE_MIB} MiB (wall time; processor time user+system in parentheses)"
for case in equal differ; do
  printf '%-7s update %7s s (cpu %6s s)   cmp||cp %7s s (cpu %6s s)   ratio ours/peer %s (cpu %s)\n' "$case" \
    "$(seconds "${best[update-$case]}")" "$(seconds "${cpu[update-$case]}")" \
    "$(seconds "${best[cmp-$case]}")" "$(seconds "${cpu[cmp-$case]}")" \
    "$(ratio "${best[update-$case]}" "${best[cmp-$case]}")" "$(ratio "${cpu[update-$case]}" "${cpu[cmp-$case]}")"
done
