#!/usr/bin/env bash
# update, addcr and stripcr on a few small files.
set -euo pipefail
cd "$DEMO_WORK"
mkdir -p fileutil && cd fileutil

show() { printf '  %-10s ' "$1"; od -An -c "$1" | tr -s ' ' | tr -d '\n'; echo; }

echo "== update: copy a file only when its contents differ =="
printf 'version 1\n' > notes.txt
"$BIN/update" notes.txt copy.txt
"$BIN/update" notes.txt copy.txt && echo "  (second run: equal, nothing printed, nothing written)"
printf 'version 2\n' > notes.txt
"$BIN/update" notes.txt copy.txt
show copy.txt

echo "== addcr: LF line ends become CR LF, in place, date and time kept =="
printf 'one\ntwo\r\nthree\n' > a.txt
printf 'alpha\nbeta\n' > b.txt
touch -d '2001-02-03 04:05:06' a.txt b.txt
show a.txt
"$BIN/addcr" '*.txt'
show a.txt
show b.txt
ls -l --time-style=+%Y-%m-%d\ %H:%M:%S a.txt b.txt | awk '{ print "  " $6, $7, $8 }'

echo "== stripcr: every CR removed =="
"$BIN/stripcr" a.txt
show a.txt

echo "== a read-only file is reported and left unchanged (exit status 1) =="
printf 'x\n' > ro.txt && chmod a-w ro.txt
"$BIN/addcr" ro.txt 2>&1 || echo "  exit status $?"
show ro.txt
