#!/usr/bin/env bash
# lsvol and unvol on today's archive streams, side by side with GNU tar on
# the same archive of about 50,000 members and 1 GiB (bench/big_archive.sh):
#   - lsvol on it in pax format (a pax header before every member) against
#     `tar tvf`;
#   - lsvol on it gzip-compressed against `tar tzvf`;
#   - unvol on it gzip-compressed, into a fresh directory, against `tar xzf`.
# Page cache warm, runs alternating, listings to /dev/null. Inputs live in a
# temporary directory, removed afterwards. Prints medians and the ratios.
# Usage: bench/tar_streams.sh [BIN_DIR] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
BIN=$(cd "${1:-$here/../build/bin}" && pwd)
runs=${2:-5}
work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
export TZ=UTC0
# Drive C: is the work directory, so "/tarchange.lst" lands there.
export HOSTDOS_ROOT=$work

. "$here/big_archive.sh"

now() { date +%s%N; }
median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
# time_pair NAME OURS PEER [PREPARE]: runs both commands (shell text) RUNS
# times, alternating, and prints their medians and ratio.
time_pair() {
  local name=$1 our_cmd=$2 peer_cmd=$3 prepare=${4:-:}
  local ours=() peer=() t0 t1 t2
  for ((i = 0; i < runs; i++)); do
    eval "$prepare"
    t0=$(now); eval "$our_cmd"; t1=$(now)
    eval "$peer_cmd"; t2=$(now)
    ours+=($(( t1 - t0 )))
    peer+=($(( t2 - t1 )))
  done
  awk -v n="$name" -v o="$(median "${ours[@]}")" -v p="$(median "${peer[@]}")" 'BEGIN {
    printf "%-34s ours %.3f s  peer %.3f s  ratio ours/peer %.2f\n", n, o / 1e9, p / 1e9, o / p
  }'
}

make_big_archive "$work" posix
mv "$work/big.tar" "$work/pax.tar"
pax_members=$members
make_big_archive "$work" ustar
gzip -c "$work/big.tar" > "$work/big.tar.gz"
printf 'archive: %d members, %.0f MiB; gzip-compressed %.1f MiB\n' "$members" \
  "$(echo "$bytes / 1048576" | bc -l)" "$(echo "$(stat -c %s "$work/big.tar.gz") / 1048576" | bc -l)"

# Same listings: one line per member.
[ "$("$BIN/lsvol" /pax.tar | wc -l)" -eq "$pax_members" ] || { echo "lsvol listed a different number of pax members" >&2; exit 1; }
[ "$("$BIN/lsvol" /big.tar.gz | wc -l)" -eq "$members" ] || { echo "lsvol listed a different number of gzip members" >&2; exit 1; }

time_pair "lsvol pax vs tar tvf" \
  '"$BIN/lsvol" /pax.tar > /dev/null' \
  'tar tvf "$work/pax.tar" > /dev/null'
time_pair "lsvol .tar.gz vs tar tzvf" \
  '"$BIN/lsvol" /big.tar.gz > /dev/null' \
  'tar tzvf "$work/big.tar.gz" > /dev/null'
fresh() { rm -rf "$work/ours" "$work/peer"; mkdir "$work/ours" "$work/peer"; sync; }
time_pair "unvol .tar.gz vs tar xzf" \
  '(cd "$work/ours" && "$BIN/unvol" /big.tar.gz > /dev/null)' \
  '(cd "$work/peer" && tar xzf "$work/big.tar.gz")' \
  fresh
# Same result: the same files with the same bytes, and nothing renamed.
diff -r "$work/ours" "$work/peer" > /dev/null || { echo "unvol extracted something else than tar" >&2; exit 1; }
[ ! -s "$work/tarchange.lst" ] || { echo "unvol renamed entries" >&2; exit 1; }
