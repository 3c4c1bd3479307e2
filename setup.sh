#!/usr/bin/env bash
# Installs what is missing (Debian 12, as root), builds into build/, and runs a
# short demo of the tools on small sample inputs.
#   ./setup.sh              install, build, demo
#   ./setup.sh --no-demo    install and build
#   ./setup.sh --deps-only  install only
set -euo pipefail
cd "$(dirname "$0")"

usage() { echo "usage: ./setup.sh [--no-demo | --deps-only]" >&2; exit 2; }
mode=all
case $# in
  0) ;;
  1) case $1 in
       --no-demo) mode=no-demo ;;
       --deps-only) mode=deps-only ;;
       -h|--help) echo "usage: ./setup.sh [--no-demo | --deps-only]"; exit 0 ;;
       *) echo "setup.sh: unknown argument: $1" >&2; usage ;;
     esac ;;
  *) echo "setup.sh: one argument at most" >&2; usage ;;
esac

PACKAGES=(build-essential cmake libgtest-dev clang nasm dosbox binutils-mingw-w64-i686
          gcc-multilib dos2unix tar python3 hyperfine
          gcc-mingw-w64-i686 g++-mingw-w64-i686 libarchive-tools git
          zlib1g-dev libbz2-dev liblzma-dev libzstd-dev gzip bzip2 xz-utils zstd
          groff-base mandoc dpkg-dev fakeroot util-linux)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

[ "$mode" = deps-only ] && exit 0

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"

if [ "$mode" != no-demo ]; then
  bash demo/run.sh build/bin
fi
