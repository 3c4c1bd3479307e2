#!/usr/bin/env bash
# stub.exe: its bytes, then one short run under DOSBox with a test extender.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
stub=$BIN/stub.exe
echo "== stub.exe: the real-mode head of every 32-bit program"
echo "size: $(stat -c %s "$stub") bytes"
echo "header (signature, last page bytes, pages, relocations, header paragraphs, min/max extra):"
od -A d -t x1 -N 14 "$stub"
echo "stub info block at 6436, then heap size 8192 (00 20) and stack size 4096 (00 10):"
od -A d -t x1z -j 6436 -N 72 "$stub"

if ! command -v dosbox >/dev/null || ! command -v nasm >/dev/null; then
  echo "(dosbox or nasm missing: no DOS run)"
  exit 0
fi
dir=$DEMO_WORK/stub
mkdir -p "$dir/C/NONE" "$dir/home"
cp "$stub" "$dir/C/STUB.EXE"
nasm -f bin -o "$dir/C/PMXT.COM" "$here/../../tests/stub/pmxt.asm"
printf '[sdl]\noutput=surface\n[mixer]\nnosound=true\n[speaker]\npcspeaker=false\n' > "$dir/home/dosbox.conf"
printf '%s\r\n' '@echo off' \
  'STUB.EXE a "b c" d' \
  'cd NONE' \
  'set PATH=C:\NONE' \
  'C:\STUB.EXE' \
  'if errorlevel 255 echo without an extender: status 255 > C:\STATUS.TXT' \
  'exit' > "$dir/C/RUN.BAT"
echo
echo "DOSBox runs: STUB.EXE a \"b c\" d   (PMXT.COM beside it)"
echo "             STUB.EXE               (from a directory without PMXT, PATH=C:\\NONE)"
HOME=$dir/home SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy \
  timeout 60 dosbox -conf "$dir/home/dosbox.conf" -c "mount c $dir/C" -c c: -c "call RUN.BAT" -c exit \
  >/dev/null 2>&1 || echo "(dosbox failed)"
echo "what the test extender received (C:\\PMXT.LOG):"
tr -d '\r' < "$dir/C/PMXT.LOG" | sed 's/^/  /'
tr -d '\r' < "$dir/C/STATUS.TXT"
