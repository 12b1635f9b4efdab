#!/usr/bin/env bash
# Runs a test of this build against the Release programs, as the user builds them:
#   release.sh <bin folder> -- <command...>
# The test finds its programs in <bin folder>, this build's. In a mount namespace of the test's
# own that folder is covered by one holding the same entries with the Release build's over them
# (the folder MAROVEK_RELEASE_BIN names): every program the test starts, and every program those
# start from their own folder, is the Release one, while the test's own helpers stay this build's.
# Listing the tests (--gtest_list_tests) runs the command as it is, with MAROVEK_RELEASE_TESTS_ONLY
# set so that only the tests marked MAROVEK_RELEASE_TOO are listed (tests/TestMain.cpp). Without
# MAROVEK_RELEASE_BIN the test is skipped (status 77: scripts/test sets it). It fails unless every
# program of this build's folder ("MAROVEK *", and the decoding module libmarovek_*.so) is in the
# Release folder and is a Release build: not sanitized, and marked by the Release
# configuration (the symbol marovek_release_build, see CMakeLists.txt). The test itself then runs
# with MAROVEK_RELEASE_RUN=1.
set -uo pipefail

self="$(readlink -f "${BASH_SOURCE[0]}")"
fail() { echo "release: $*" >&2; exit 1; }

inside=0
if [ "${1:-}" = "--inside" ]; then inside=1; shift; fi
[ $# -ge 3 ] && [ "$2" = "--" ] || fail "usage: release.sh <bin folder> -- <command...>"
bin=$1
shift 2

for a in "$@"; do
  [ "$a" = "--gtest_list_tests" ] && MAROVEK_RELEASE_TESTS_ONLY=1 exec "$@"
done

release="${MAROVEK_RELEASE_BIN:-}"
if [ -z "$release" ]; then
  echo "release: skipped, no Release programs named (MAROVEK_RELEASE_BIN=<their bin folder>)"
  exit 77
fi
release="$(readlink -f "$release")" || fail "no folder $MAROVEK_RELEASE_BIN"
[ -d "$release" ] || fail "no folder $release"
[ "$release" != "$(readlink -f "$bin")" ] || fail "$release is this build's own folder, not the Release one"

# Each program this build has must be served from the Release folder, and be a Release one.
is_elf() { [ -f "$1" ] && [ "$(head -c 4 "$1" 2>/dev/null | od -An -c | tr -d ' ')" = '177ELF' ]; }
if [ $inside = 0 ]; then
  checked=0
  # The programs and their modules; the test helpers built beside them stay this build's.
  for f in "$bin"/"MAROVEK "* "$bin"/libmarovek_*.so; do
    is_elf "$f" || continue
    name="$(basename "$f")"
    r="$release/$name"
    [ -e "$r" ] || fail "'$name' is not in $release: the test would run this build's own (build it first)"
    is_elf "$r" || fail "'$r' is no program"
    dyn="$(readelf -dW "$r" 2>/dev/null)" || fail "cannot read '$r'"
    if grep -qE 'NEEDED.*lib(a|ub|t|l)san' <<<"$dyn"; then
      fail "'$r' is a sanitized build ($(grep -oE 'lib(a|ub|t|l)san[^]]*' <<<"$dyn" | tr '\n' ' ')), not the Release one"
    fi
    # Read whole, then searched: grep -q stopping early would kill readelf, failing the pipe.
    syms="$(readelf -sW "$r" 2>/dev/null)" || fail "cannot read '$r'"
    grep -qE ' marovek_release_build$' <<<"$syms" ||
      fail "'$r' was not built by the Release configuration (no marovek_release_build symbol)"
    checked=$((checked + 1))
  done
  [ $checked -gt 0 ] || fail "no programs in $bin to run the test with (build them first)"
fi

if [ $inside = 0 ]; then
  # Root (as in CI) unshares directly; a user without the right gets a user namespace for it.
  if unshare --mount true 2>/dev/null; then
    exec unshare --mount -- "$self" --inside "$bin" -- "$@"
  elif unshare --mount --map-root-user true 2>/dev/null; then
    exec unshare --mount --map-root-user -- "$self" --inside "$bin" -- "$@"
  fi
  fail "cannot make the test's mount namespace (unshare --mount): run the tests as root"
fi

# Beside the bin folder, so that its entries can be hard links (a program then finds the
# Release decoding module and the other programs beside itself).
merged="$(mktemp -d "$(dirname "$bin")/.release-bin-XXXXXX")" || fail "no folder beside $bin"
child=""
cleanup() { rm -rf "$merged"; }
trap cleanup EXIT
trap '[ -n "$child" ] && kill -TERM "$child" 2>/dev/null' TERM INT HUP
{ cp -a --link "$bin/." "$merged/" && cp -a --link --remove-destination "$release/." "$merged/"; } \
  2>/dev/null || { cp -a "$bin/." "$merged/" && cp -a --remove-destination "$release/." "$merged/"; } ||
  fail "cannot gather the programs in $merged"
mount --make-rprivate / 2>/dev/null
mount --bind "$merged" "$bin" || fail "cannot put the Release programs over $bin"
export MAROVEK_RELEASE_RUN=1

"$@" &
child=$!
while :; do
  wait "$child"
  status=$?
  # A signal that interrupted the wait leaves the child running.
  kill -0 "$child" 2>/dev/null || break
done
exit "$status"
