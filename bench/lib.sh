# Sourced by the benchmark scripts: where the programs are, a scratch
# directory, and the timing and summary helpers they share.
#
#   here=$(cd "$(dirname "$0")" && pwd)
#   . "$here/lib.sh"
#   bench_init "${1:-}"     # sets BIN (default build/bin) and work (removed at exit)

# bench_init [BIN_DIR]: BIN is the directory of the built programs (default
# build/bin beside bench/), work a fresh scratch directory removed at exit,
# read-only files and all.
bench_init() {
  BIN=$(cd "${1:-$here/../build/bin}" && pwd)
  work=$(mktemp -d)
  trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
}

# now: the clock in nanoseconds.
now() { date +%s%N; }

# timed COMMAND...: runs the command with its output dropped and prints its
# wall time and processor time (user + system), both in milliseconds.
timed() {
  local TIMEFORMAT='%3R %3U %3S' t
  t=$({ time "$@" > /dev/null 2>&1; } 2>&1)
  awk -v t="$t" 'BEGIN { split(t, f, " "); printf "%d %d\n", f[1] * 1000, (f[2] + f[3]) * 1000 }'
}

# keep_best NAME WALL CPU: keeps the least wall and processor times seen for
# NAME in the arrays best and cpu.
declare -A best cpu
keep_best() {
  local name=$1 wall=$2 processor=$3
  if [ -z "${best[$name]:-}" ] || [ "$wall" -lt "${best[$name]}" ]; then best[$name]=$wall; fi
  if [ -z "${cpu[$name]:-}" ] || [ "$processor" -lt "${cpu[$name]}" ]; then cpu[$name]=$processor; fi
}

# median N...: the middle value (the lower one of an even count).
median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
# least N...: the smallest value.
least() { printf '%s\n' "$@" | sort -n | head -n 1; }
# seconds MS: milliseconds as seconds with three decimals.
seconds() { awk -v t="$1" 'BEGIN { printf "%.3f", t / 1000 }'; }
# ratio A B: A / B with two decimals, "-" when B is 0.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }
