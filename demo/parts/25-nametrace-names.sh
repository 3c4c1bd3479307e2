#!/usr/bin/env bash
# nametrace on an a.out program: link gcc's stabs objects into an a.out image,
# list its symbols with -l, evaluate expressions with -e, annotate a dump.
set -euo pipefail
link="$(cd "$(dirname "$0")/../.." && pwd)/tests/symbolizer/aout_image.py"
cd "$DEMO_WORK"
mkdir -p nametrace-aout && cd nametrace-aout
echo "== nametrace: a.out symbols, listing (-l) and expressions (-e) =="

cat > crash.c <<'C'
int hits;
static int fault(int *p)
{
    return *p;
}
int main(void)
{
    hits = fault(0);
    return hits;
}
C
gcc -m32 -gstabs -fno-pic -fno-asynchronous-unwind-tables -c crash.c 2>/dev/null
python3 "$link" -o crash.out crash.o >/dev/null
echo "\$ nametrace -l '*' crash.out"
"$BIN/nametrace" -l '*' crash.out
for e in main main+4 crash.c#8 nosuch; do
  echo "\$ nametrace -e $e crash.out"
  "$BIN/nametrace" -e "$e" crash.out || echo "(exit status $?)"
done
address=$("$BIN/nametrace" -e crash.c#8 crash.out)
printf '  %s\n' "$address" > dump.txt
echo "\$ nametrace -i dump.txt crash.out    # dump.txt: '  $address'"
"$BIN/nametrace" -i dump.txt crash.out
