#!/usr/bin/env bash
# readfix on a 512 MiB file of pseudo-random bytes with the read routine 1 MiB
# before its end, against `cat FILE > /dev/null` reading the same file (the
# read limit). Page cache warm, runs alternating; the routine is put back
# unpatched before each readfix run. Prints wall and CPU times and ratios.
# Usage: bench/readfix.sh [BIN_DIR] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bench_init "${1:-}"
runs=${2:-7}

size_mib=512
offset=$(( (size_mib - 1) * 1024 * 1024 + 12345 ))
nasm -f bin -o "$work/routine.bin" "$here/../tests/patcher/read_routine.asm"
head -c "${size_mib}M" /dev/urandom > "$work/big.exe"
put_routine() {
  dd if="$work/routine.bin" of="$work/big.exe" bs=1 seek="$offset" conv=notrunc status=none
}
put_routine
cat "$work/big.exe" > /dev/null   # warm the page cache

# Wall time and CPU time (user + system) of each run, in milliseconds; on a
# busy machine the CPU times are the steadier figure.
measure() {  # measure ARRAY_PREFIX COMMAND...
  local prefix=$1; shift
  local wall processor
  read -r wall processor < <(timed "$@")
  eval "${prefix}_wall+=($wall)"
  eval "${prefix}_cpu+=($processor)"
}
ours_wall=(); ours_cpu=(); peer_wall=(); peer_cpu=()
for ((i = 0; i < runs; i++)); do
  put_routine
  measure ours "$BIN/readfix" "$work/big.exe"
  measure peer cat "$work/big.exe"
done
# The last run must have patched the routine.
if cmp -s -i "$offset:0" -n 76 "$work/big.exe" "$work/routine.bin"; then
  echo "readfix did not patch the routine" >&2
  exit 1
fi

awk -v ow="$(median "${ours_wall[@]}")" -v pw="$(median "${peer_wall[@]}")" \
    -v of="$(least "${ours_wall[@]}")" -v pf="$(least "${peer_wall[@]}")" \
    -v oc="$(median "${ours_cpu[@]}")" -v pc="$(median "${peer_cpu[@]}")" \
    -v n="$runs" -v mib="$size_mib" 'BEGIN {
  printf "readfix on %d MiB of random bytes, routine 1 MiB before the end (%d runs each)\n", mib, n
  printf "            wall median  wall fastest  CPU median\n"
  printf "  readfix:  %9.3f s  %10.3f s  %8.3f s\n", ow / 1e3, of / 1e3, oc / 1e3
  printf "  cat:      %9.3f s  %10.3f s  %8.3f s\n", pw / 1e3, pf / 1e3, pc / 1e3
  printf "  ratio readfix/cat: %.2f (wall median), %.2f (wall fastest), %.2f (CPU median)\n", ow / pw, of / pf, oc / pc
}'
