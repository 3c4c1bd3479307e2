#!/usr/bin/env bash
# Installs a build twice, with cmake --install into a prefix and as the
# Debian package from cpack unpacked with dpkg -x into a scratch root, and
# checks each: the files in their places, every program's --version, and one
# real command per program run from the installed paths.
#   tests/install/check_install.sh BUILD_DIR VERSION [CMAKE CPACK]
set -uo pipefail
build=$(cd "$1" && pwd)
version=$2
cmake=${3:-cmake}
cpack=${4:-cpack}
work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

PROGRAMS=(nametrace lsvol unvol readfix update addcr stripcr)

# check_tree PREFIX: what an installation below PREFIX must hold and do.
check_tree() {
  local prefix=$1 p out
  echo "-- checking $prefix"
  for p in "${PROGRAMS[@]}"; do
    [ -x "$prefix/bin/$p" ] || { fail "$prefix/bin/$p missing"; continue; }
    out=$("$prefix/bin/$p" --version) || fail "$p --version: status $?"
    [ "$out" = "$p (dostools) $version" ] || fail "$p --version printed '$out'"
    [ -f "$prefix/share/man/man1/$p.1" ] || fail "manual page $p.1 missing"
    out=$(mandoc -T lint -W warning "$prefix/share/man/man1/$p.1" 2>&1) || fail "$p.1 does not render: $out"
  done
  [ "$(stat -c %s "$prefix/share/dostools/stub.exe" 2>/dev/null)" = 7168 ] || fail "stub.exe missing or not 7,168 bytes"
  [ "$(stat -c %s "$prefix/share/dostools/nametrace-stub.exe" 2>/dev/null)" = 7168 ] ||
    fail "nametrace-stub.exe missing or not 7,168 bytes"
  [ -f "$prefix/share/doc/dostools/README.md" ] || fail "README.md missing from the doc directory"

  # One real command each, in a scratch drive C:.
  local c=$work/c-${prefix//\//_}
  mkdir -p "$c/src" "$c/out"
  printf 'one\ntwo\n' > "$c/src/a.txt"
  printf 'int main;\n' > "$c/src/b.c"
  (cd "$c" && tar -cf pack.tar src)
  export HOSTDOS_ROOT=$c TZ=UTC0
  out=$(cd "$c" && "$prefix/bin/lsvol" /pack.tar) || fail "lsvol: status $?"
  [ "$(printf '%s\n' "$out" | awk '{print $NF}')" = "$(cd "$c" && tar -tf pack.tar)" ] ||
    fail "lsvol listed: $out"
  (cd "$c/out" && "$prefix/bin/unvol" /pack.tar > /dev/null < /dev/null) || fail "unvol: status $?"
  cmp -s "$c/src/a.txt" "$c/out/src/a.txt" || fail "unvol did not extract src/a.txt"
  [ -f "$c/tarchange.lst" ] || fail "unvol wrote no /tarchange.lst"
  out=$(cd "$c" && "$prefix/bin/update" src/a.txt copy.txt) || fail "update: status $?"
  [ "$out" = "File \`copy.txt' created" ] || fail "update printed '$out'"
  (cd "$c" && "$prefix/bin/addcr" 'src\*.txt') || fail "addcr: status $?"
  [ "$(od -An -c "$c/src/a.txt" | tr -d ' \n')" = 'one\r\ntwo\r\n' ] || fail "addcr did not add CRs"
  (cd "$c" && "$prefix/bin/stripcr" src/a.txt) || fail "stripcr: status $?"
  cmp -s "$c/src/a.txt" "$c/copy.txt" || fail "stripcr did not give back the original"
  out=$(cd "$c" && "$prefix/bin/readfix" src/b.c 2>&1) || fail "readfix: status $?"
  [ "$out" = "Patch code not found in src/b.c" ] || fail "readfix printed '$out'"
  printf 'Traceback:\n  0x00000fff\n' > "$c/dump.txt"
  out=$(cd "$c" && "$prefix/bin/nametrace" -i dump.txt "$prefix/share/dostools/stub.exe" 2>/dev/null) ||
    fail "nametrace: status $?"
  [ "$out" = "$(printf 'Traceback:\n  0x00000fff 0xfff')" ] || fail "nametrace printed '$out'"
  unset HOSTDOS_ROOT TZ
}

echo "== cmake --install =="
if "$cmake" --install "$build" --prefix "$work/prefix" > "$work/install.log" 2>&1; then
  check_tree "$work/prefix"
else
  cat "$work/install.log"
  fail "cmake --install"
fi

echo "== Debian package =="
if (cd "$work" && "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work/pkg") > "$work/cpack.log" 2>&1; then
  deb=$(ls "$work"/pkg/*.deb 2>/dev/null | head -n 1)
  if [ -z "$deb" ]; then
    fail "cpack made no .deb"
  else
    echo "-- $(basename "$deb")"
    dpkg-deb --field "$deb" Package Version Depends
    [ "$(dpkg-deb --field "$deb" Version)" = "$version" ] || fail "package version"
    dpkg -x "$deb" "$work/root" || fail "dpkg -x"
    check_tree "$work/root/usr"
  fi
else
  cat "$work/cpack.log"
  fail "cpack -G DEB"
fi

if [ $failures -eq 0 ]; then echo "install and package: all checks passed"; fi
[ $failures -eq 0 ]
