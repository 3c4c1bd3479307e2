#!/usr/bin/env bash
# Scale of unvol's rename step: an archive of N empty members (100 to a
# directory) is extracted once, then a second time into the same place with
# every prompt answered empty, so that every file goes through the change
# rules and records a skip. The second run's time per member must not grow
# with N: the rules are looked up by name, not walked. Prints the time per
# member for each N and the ratio of the largest N's to the smallest's; ends
# with status 1 when that ratio exceeds 2.
# Usage: bench/unvol_scale.sh [BIN_DIR] [N ...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bench_init "${1:-}"
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(5000 20000 80000)
export TZ=UTC0
export HOSTDOS_ROOT=$work

first=""
last=""
printf '%8s %12s %14s\n' members "second run" "per member"
for n in "${sizes[@]}"; do
  rm -rf "$work/x" "$work/tarchange.lst"
  mkdir "$work/x"
  python3 - "$work/small.tar" "$n" <<'PY'
import sys, tarfile
n = int(sys.argv[2])
with tarfile.open(sys.argv[1], "w", format=tarfile.USTAR_FORMAT) as t:
    for i in range(n):
        t.addfile(tarfile.TarInfo("d%04d/member-%06d.txt" % (i // 100, i)))
PY
  (cd "$work/x" && "$BIN/unvol" /small.tar > /dev/null)
  t0=$(now); (cd "$work/x" && "$BIN/unvol" /small.tar < /dev/null > /dev/null); t1=$(now)
  lines=$(wc -l < "$work/tarchange.lst")
  [ "$lines" -eq "$n" ] || { echo "expected $n skips in the change list, found $lines" >&2; exit 1; }
  per=$(( (t1 - t0) / n ))
  printf '%8d %10.3f s %11d ns\n' "$n" "$(echo "($t1 - $t0) / 1000000000" | bc -l)" "$per"
  [ -n "$first" ] || first=$per
  last=$per
done
awk -v a="$first" -v b="$last" 'BEGIN { printf "growth of the time per member: %.2f\n", b / a; exit (b / a > 2) }'
