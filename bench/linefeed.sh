#!/usr/bin/env bash
# addcr against unix2dos and sed 's/$/\r/', stripcr against dos2unix and
# tr -d '\r', on a 256 MiB text file. Alternating runs on the same input,
# page cache warm; prints the best time of each and the ratio ours/peer.
# Usage: bench/linefeed.sh [BIN_DIR] (default build/bin); RUNS=n (default 5),
# SIZE_MIB=n (default 256).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bench_init "${1:-}"
RUNS=${RUNS:-5}
SIZE_MIB=${SIZE_MIB:-256}
cd "$work"

# Whole lines, so that each file is exactly the other converted.
line='The quick brown fox jumps over the lazy dog, 0123456789 abcdefghij'
lines=$(((SIZE_MIB << 20) / (${#line} + 1)))
set +o pipefail  # yes ends by SIGPIPE when head has enough
yes "$line" | head -n "$lines" > lf.txt
yes "$line"$'\r' | head -n "$lines" > crlf.txt
set -o pipefail

# run NAME INPUT COMMAND...: copies INPUT to w.txt (not timed), then times
# the command, which works on w.txt in place or reads INPUT into out.txt.
run() {
  local name=$1 input=$2; shift 2
  cp "$input" w.txt
  cat w.txt "$input" > /dev/null  # both in the page cache
  sync  # no write-back of the copy left running into the timed command
  local wall processor
  read -r wall processor < <(timed "$@")
  keep_best "$name" "$wall" "$processor"
}

for ((i = 0; i < RUNS; i++)); do
  run addcr lf.txt "$BIN/addcr" w.txt
  run unix2dos lf.txt unix2dos -q w.txt
  run sed lf.txt sh -c "sed 's/\$/\r/' lf.txt > out.txt"
  run stripcr crlf.txt "$BIN/stripcr" w.txt
  run dos2unix crlf.txt dos2unix -q w.txt
  run tr crlf.txt sh -c "tr -d '\r' < crlf.txt > out.txt"
done

# Check the results once against the exact oracles.
cp lf.txt w.txt && "$BIN/addcr" w.txt && cmp -s w.txt crlf.txt || echo "addcr result differs from CR LF input!"
cp crlf.txt w.txt && "$BIN/stripcr" w.txt && cmp -s w.txt lf.txt || echo "stripcr result differs from LF input!"

report() {
  local ours=$1; shift
  for peer in "$@"; do
    printf '%-8s %7s s (cpu %6s s)   %-9s %7s s (cpu %6s s)   ratio ours/peer %s (cpu %s)\n' \
      "$ours" "$(seconds "${best[$ours]}")" "$(seconds "${cpu[$ours]}")" \
      "$peer" "$(seconds "${best[$peer]}")" "$(seconds "${cpu[$peer]}")" \
      "$(ratio "${best[$ours]}" "${best[$peer]}")" "$(ratio "${cpu[$ours]}" "${cpu[$peer]}")"
  done
}
echo "best of $RUNS runs, ${SIZE_MIB} MiB (wall time; processor time user+system in parentheses)"
report addcr unix2dos sed
report stripcr dos2unix tr
