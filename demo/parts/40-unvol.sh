#!/usr/bin/env bash
# unvol: extract a small archive, then extract it again into the same place,
# where every name is taken: two names change by themselves, one is typed,
# and "/tarchange.lst" records the changes.
set -euo pipefail
cd "$DEMO_WORK"
mkdir -p unvol/src/doc unvol/src/lib unvol/drive/run && cd unvol
export TZ=UTC0
# Drive C: is the directory drive/, so "/tarchange.lst" is drive/tarchange.lst.
export HOSTDOS_ROOT=$PWD/drive

printf 'read me\n' > src/readme.txt
printf 'node 3\n' > src/doc/emacs.info-3
printf '#pragma once\n' > src/lib/g++.h
chmod a-w src/lib/g++.h
touch -d '1994-06-01 12:00:00 UTC' src/readme.txt src/doc/emacs.info-3 src/lib/g++.h
tar cf demo.tar src/doc/emacs.info-3 src/lib/g++.h src/readme.txt

echo "== unvol: extract demo.tar (the run directory is drive/run) =="
cp demo.tar drive/
(cd drive/run && "$BIN/unvol" /demo.tar) 2>&1 | sed 's/^/  /'
ls -l --time-style=+%Y-%m-%d\ %H:%M drive/run/src/*/* drive/run/src/readme.txt | awk '{ print "  " $1, $6, $7, $8 }'

echo "== again into the same place: nothing is overwritten; the answer readme.new is typed =="
(cd drive/run && printf 'readme.new\n' | "$BIN/unvol" /demo.tar) 2>&1 | sed 's/^/  /'
echo
echo "== drive/tarchange.lst =="
sed 's/^/  /' drive/tarchange.lst
ls drive/run/src/*/* drive/run/src/readme* | sed 's/^/  /'
