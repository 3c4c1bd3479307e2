#!/usr/bin/env bash
# Runs every test: the whole suite in a normal build, then again in a build
# with AddressSanitizer and UndefinedBehaviorSanitizer, both with warnings as
# errors. Fails if either fails.
set -uo pipefail
cd "$(dirname "$0")"
jobs=$(nproc)
status=0

# The packages the tests use (a no-op when they are installed). Without them
# nothing below can pass.
if ! ./setup.sh --deps-only; then
  echo "installing the dependencies FAILED"
  exit 1
fi

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" "$@" >/dev/null || return 1
  cmake --build "$dir" -j"$jobs" || return 1
  (cd "$dir" && ctest --output-on-failure -j"$jobs")
}

echo "== normal build =="
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOSTDOS_WERROR=ON || status=1
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build =="
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DHOSTDOS_SANITIZE=ON -DHOSTDOS_WERROR=ON || status=1

if [ $status -eq 0 ]; then echo "all test runs passed"; else echo "some test runs FAILED"; fi
exit $status
