#!/usr/bin/env bash
# scripts/setup's wait for another package manager, against lock files of the test's own that a
# helper process holds open: the wait says so and ends when the helper lets go; a lock held past
# the limit ends the wait with a note, and the set-up goes on.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
dir=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$dir"' EXIT
touch "$dir/lock-frontend" "$dir/lock"
export PACKAGE_LOCKS="$dir/lock-frontend $dir/lock" PACKAGE_LOCK_LOOKER=""
fail() { echo "FAIL: $*" >&2; exit 1; }

# 1. Free: no wait, nothing said.
PACKAGE_LOCK_WAIT=5
. "$root/scripts/lib/package-lock.sh"
out=$(wait_for_package_lock)
[ -z "$out" ] || fail "a free lock was waited for: $out"
[ "${APT_LOCK_OPTS[*]}" = "-o DPkg::Lock::Timeout=5" ] || fail "apt is not told to wait: ${APT_LOCK_OPTS[*]}"

# 2. Held by a helper until it is told to let go: the wait says so and ends once it has.
mkfifo "$dir/release"
( exec 9<>"$dir/lock"; read -r _ <"$dir/release" ) &
helper=$!
until fuser -s "$dir/lock" 2>/dev/null; do sleep 0.05; done
PACKAGE_LOCK_WAIT=120
( sleep 1; echo go >"$dir/release" ) &
out=$(wait_for_package_lock)
grep -q "waiting up to 120 s" <<<"$out" || fail "the wait was not said: $out"
grep -q "has finished; going on" <<<"$out" || fail "the end of the wait was not said: $out"
! kill -0 "$helper" 2>/dev/null || fail "the wait ended while the helper still held the lock"

# 3. Held past the limit: the wait ends with a note and returns success, so the set-up goes on.
( exec 9<>"$dir/lock-frontend"; sleep 60 ) &
until fuser -s "$dir/lock-frontend" 2>/dev/null; do sleep 0.05; done
PACKAGE_LOCK_WAIT=1
out=$(wait_for_package_lock) || fail "the wait failed"
grep -q "still busy after 1 s; going on" <<<"$out" || fail "the limit was not said: $out"
echo "package lock wait: ok"
