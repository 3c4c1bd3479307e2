#!/usr/bin/env bash
# update against `cmp -s a b || cp a b` on 512 MiB files that are equal and
# that differ in the last block. Alternating runs on the same input, page
# cache warm; prints the best time of each and the ratio ours/peer.
# Usage: bench/update.sh [BIN_DIR] (default build/bin); RUNS=n (default 5),
# SIZE_MIB=n (default 512).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bench_init "${1:-}"
RUNS=${RUNS:-5}
SIZE_MIB=${SIZE_MIB:-512}
cd "$work"

head -c $((SIZE_MIB << 20)) /dev/urandom > src
cp src last  # the same but for its last block
printf 'x' | dd of=last bs=1 seek=$(((SIZE_MIB << 20) - 100)) conv=notrunc status=none

# run NAME SETUP COMMAND: SETUP is not timed.
run() {
  local name=$1 setup=$2 command=$3
  sh -c "$setup"
  cat src dest > /dev/null  # both in the page cache
  sync  # no write-back of the setup left running into the timed command
  local wall processor
  read -r wall processor < <(timed sh -c "$command")
  keep_best "$name" "$wall" "$processor"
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

echo "best of $RUNS runs, ${SIZE_MIB} MiB (wall time; processor time user+system in parentheses)"
for case in equal differ; do
  printf '%-7s update %7s s (cpu %6s s)   cmp||cp %7s s (cpu %6s s)   ratio ours/peer %s (cpu %s)\n' "$case" \
    "$(seconds "${best[update-$case]}")" "$(seconds "${cpu[update-$case]}")" \
    "$(seconds "${best[cmp-$case]}")" "$(seconds "${cpu[cmp-$case]}")" \
    "$(ratio "${best[update-$case]}" "${best[cmp-$case]}")" "$(ratio "${cpu[update-$case]}" "${cpu[cmp-$case]}")"
done
