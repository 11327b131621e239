#!/usr/bin/env bash
# The test-bed runner's own behaviour, on the host: the guest command's exit
# status and output come back, a failure brings the guest's log, and the
# time-out stops qemu.  runner_checks.sh RUNNER BUILD_DIR
set -uo pipefail
run=$1
build=$2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

"$run" --no-install --build-dir "$build" -- sh -c 'echo out-of-the-guest; echo err-of-the-guest >&2; exit 3' \
  >"$out/stdout" 2>"$out/stderr"
rc=$?
[ "$rc" = 77 ] && exit 77
cat "$out/stdout" "$out/stderr"
[ "$rc" = 3 ] || fail "exit status $rc, not the command's 3"
grep -qx 'out-of-the-guest' "$out/stdout" || fail "the command's output is not on stdout"
grep -qx 'err-of-the-guest' "$out/stdout" || fail "the command's stderr is not with its output"
grep -q '^---- guest log' "$out/stderr" || fail "no guest log after the failure"
grep -q '^--- /tmp/hostapd-.*\.log' "$out/stderr" || fail "the guest log has no hostapd log"
grep -q '^--- dmesg' "$out/stderr" || fail "the guest log has no dmesg"

start=$SECONDS
"$run" --no-install --build-dir "$build" --timeout 4 -- sleep 600 >"$out/stdout" 2>"$out/stderr"
rc=$?
cat "$out/stdout" "$out/stderr"
[ "$rc" = 124 ] || fail "exit status $rc after the time-out, not 124"
[ $((SECONDS - start)) -lt 30 ] || fail "the time-out of 4 s took $((SECONDS - start)) s"
grep -q 'timed out' "$out/stderr" || fail "no word of the time-out"
if pgrep -f "qemu-system-x86_64 .*$build/testbed/runs/" >/dev/null; then
  fail "qemu is still running"
fi

[ "$failures" = 0 ] && echo "runner checks passed"
exit "$((failures > 0))"
