#!/usr/bin/env bash
# unvol against `tar xf` extracting the same archive into a fresh directory:
# about 50,000 members and 1 GiB, made by GNU tar in a temporary directory
# (removed afterwards). Page cache warm, runs alternating, output to
# /dev/null; each run starts from an empty directory. Prints medians and the
# ratio.
# Usage: bench/unvol.sh [BIN_DIR] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
BIN=$(cd "${1:-$here/../build/bin}" && pwd)
runs=${2:-5}
work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
export TZ=UTC0
# Drive C: is the work directory, so "/tarchange.lst" lands there.
export HOSTDOS_ROOT=$work

# 50,000 files in 500 directories, sizes 0 to 42,000 bytes (mean about 21 KiB),
# times spread over 30 years. Files are sparse; the archive holds real zeros.
python3 - "$work/tree" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(1)
for d in range(500):
    path = os.path.join(root, "dir%03d" % d)
    os.makedirs(path)
    for f in range(100):
        name = os.path.join(path, "file%05d.dat" % (d * 100 + f))
        with open(name, "wb") as out:
            out.truncate(rng.randrange(0, 42000))
        t = rng.randrange(631152000, 1577836800)
        os.utime(name, (t, t))
PY
(cd "$work" && tar --format=ustar -cf big.tar tree)
rm -rf "$work/tree"
members=$(tar tf "$work/big.tar" | wc -l)
bytes=$(stat -c %s "$work/big.tar")
cat "$work/big.tar" > /dev/null   # warm the page cache

now() { date +%s%N; }
fresh() { rm -rf "$work/ours" "$work/peer"; mkdir "$work/ours" "$work/peer"; sync; }
ours=()
peer=()
for ((i = 0; i < runs; i++)); do
  fresh
  t0=$(now); (cd "$work/ours" && "$BIN/unvol" /big.tar > /dev/null); t1=$(now)
  (cd "$work/peer" && tar xf "$work/big.tar"); t2=$(now)
  ours+=($(( t1 - t0 )))
  peer+=($(( t2 - t1 )))
done
median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
o=$(median "${ours[@]}")
p=$(median "${peer[@]}")
# Same result: the same files with the same bytes, and nothing renamed.
diff -r "$work/ours" "$work/peer" > /dev/null || { echo "unvol extracted something else than tar" >&2; exit 1; }
[ ! -s "$work/tarchange.lst" ] || { echo "unvol renamed entries" >&2; exit 1; }
awk -v o="$o" -v p="$p" -v m="$members" -v b="$bytes" 'BEGIN {
  printf "archive: %d members, %.0f MiB\n", m, b / 1048576
  printf "unvol:  %.3f s\ntar xf: %.3f s\nratio ours/peer: %.2f\n", o / 1e9, p / 1e9, o / p
}'
