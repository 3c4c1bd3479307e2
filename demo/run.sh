#!/usr/bin/env bash
# A short demo of the tools on small samples made in a scratch directory.
# Usage: demo/run.sh BIN_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
BIN=$(cd "${1:-$here/../build/bin}" && pwd)
export BIN
work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
export DEMO_WORK=$work
for part in "$here"/parts/*.sh; do
  [ -e "$part" ] || continue
  echo
  bash "$part"
done
