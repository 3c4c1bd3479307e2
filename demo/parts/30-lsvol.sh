#!/usr/bin/env bash
# lsvol: a tar archive from a file, then a tar stream written raw across two
# 1.44 MiB floppy images, with the prompt for the second disk answered while
# the image in "drive A:" is swapped.
set -euo pipefail
cd "$DEMO_WORK"
mkdir -p lsvol && cd lsvol
export TZ=UTC0

echo "== lsvol: list a tar archive made by GNU tar"
mkdir -p src/docs
echo "hello" > src/docs/readme.txt
printf 'int main(void) { return 0; }\n' > src/main.c
ln -sf main.c src/link.c
chmod 444 src/docs/readme.txt
touch -h -d '1994-06-01 12:00:00 UTC' src/docs/readme.txt src/main.c src/link.c src/docs src
tar --format=ustar -cf sample.tar src
echo "\$ lsvol sample.tar"
"$BIN/lsvol" sample.tar
echo "\$ lsvol -v sample.tar        (offsets and octal modes)"
"$BIN/lsvol" -v sample.tar

echo
echo "== lsvol: a tar stream across two raw 1.44 MiB floppy images"
mkdir -p big
head -c 1000000 /dev/zero > big/part1.bin
head -c 800000 /dev/zero > big/part2.bin
touch -d '1995-01-01 00:00:00 UTC' big/part1.bin big/part2.bin big
tar --format=ustar -cf stream.tar big
# Cut the stream into disk images of 1,474,560 bytes, the last one padded.
split -b 1474560 -d -a 1 stream.tar disk
truncate -s 1474560 disk1
cp disk0 drive.img
export HOSTDOS_DRIVE_A="$PWD/drive.img"
rm -f keys out.txt && mkfifo keys
"$BIN/lsvol" a: < keys > out.txt &
pid=$!
exec 3> keys
for _ in $(seq 200); do grep -q 'Please insert volume' out.txt && break; sleep 0.05; done
echo "(the prompt appeared: putting disk 2 into the drive and pressing a key)"
cp disk1 drive.img
printf ' ' >&3
exec 3>&-
wait $pid
echo "\$ lsvol a:      (each status line ends with a carriage return; shown here on lines of their own)"
tr '\r' '\n' < out.txt
