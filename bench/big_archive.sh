# Sourced by the tar benchmarks: make_big_archive DIR [FORMAT] writes
# DIR/big.tar, made by GNU tar in FORMAT (default ustar; posix gives every
# member a pax header), and sets members and bytes. 50,000 files in 500
# directories, sizes 0 to 42,000 bytes (mean about 21 KiB), times spread over
# 30 years. Files are sparse; the archive holds real zeros. The page cache is
# left warm.
make_big_archive() {
  local dir=$1 format=${2:-ustar}
  python3 - "$dir/tree" <<'PY'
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
  (cd "$dir" && tar --format="$format" -cf big.tar tree)
  rm -rf "$dir/tree"
  members=$(tar tf "$dir/big.tar" | wc -l)
  bytes=$(stat -c %s "$dir/big.tar")
  cat "$dir/big.tar" > /dev/null
}
