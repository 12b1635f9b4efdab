#!/usr/bin/env bash
# Runs a test of this build against the Release programs, as the user builds them:
#   release.sh <bin folder> -- <command...>
# The test finds its programs in <bin folder>, this build's. In a mount namespace of the test's
# own that folder is covered by one holding the same entries with the Release build's over them
# (the folder MAROVEK_RELEASE_BIN names): every program the test starts, and every program those
# start from their own folder, is the Release one, while the test's own helpers stay this build's.
# Listing the tests (--gtest_list_tests) runs the command as it is. Without MAROVEK_RELEASE_BIN
# the test is skipped (status 77: scripts/test sets it); a folder without the programs fails it.
set -uo pipefail

self="$(readlink -f "${BASH_SOURCE[0]}")"
fail() { echo "release: $*" >&2; exit 1; }

inside=0
if [ "${1:-}" = "--inside" ]; then inside=1; shift; fi
[ $# -ge 3 ] && [ "$2" = "--" ] || fail "usage: release.sh <bin folder> -- <command...>"
bin=$1
shift 2

for a in "$@"; do
  [ "$a" = "--gtest_list_tests" ] && exec "$@"
done

release="${MAROVEK_RELEASE_BIN:-}"
if [ -z "$release" ]; then
  echo "release: skipped, no Release programs named (MAROVEK_RELEASE_BIN=<their bin folder>)"
  exit 77
fi
release="$(readlink -f "$release")" || fail "no folder $MAROVEK_RELEASE_BIN"
compgen -G "$release/MAROVEK *" >/dev/null || fail "no programs in $release (build them first)"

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

"$@" &
child=$!
while :; do
  wait "$child"
  status=$?
  # A signal that interrupted the wait leaves the child running.
  kill -0 "$child" 2>/dev/null || break
done
exit "$status"
