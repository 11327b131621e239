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

"$run" --no-install --build-dir "$build" --aps no-such-set -- true >"$out/stdout" 2>"$out/stderr"
rc=$?
[ "$rc" = 2 ] || fail "exit status $rc for an unknown AP set, not 2"
grep -q 'no access-point set no-such-set' "$out/stderr" || fail "no word of the unknown AP set"

# --copy puts a host program (with its libraries) in the guest's /usr/bin.
"$run" --no-install --build-dir "$build" --copy "$(command -v xz)" -- \
  sh -c 'echo out-of-the-guest; echo err-of-the-guest >&2; /usr/bin/xz --version | head -n 1; exit 3' \
  >"$out/stdout" 2>"$out/stderr"
rc=$?
[ "$rc" = 77 ] && exit 77
cat "$out/stdout" "$out/stderr"
[ "$rc" = 3 ] || fail "exit status $rc, not the command's 3"
grep -qx 'out-of-the-guest' "$out/stdout" || fail "the command's output is not on stdout"
grep -qx 'err-of-the-guest' "$out/stdout" || fail "the command's stderr is not with its output"
grep -q '^xz (XZ Utils)' "$out/stdout" || fail "the program of --copy does not run in the guest"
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
# Other guests of the same build tree may be running (ctest -j): look for
# this run's.
rundir=$(sed -n 's/^---- guest log (\(.*\)\/console.log)$/\1/p' "$out/stderr")
if [ -z "$rundir" ]; then
  fail "the guest log names no run folder"
elif pgrep -f "qemu-system-x86_64 .*$rundir/" >/dev/null; then
  fail "qemu is still running"
fi

[ "$failures" = 0 ] && echo "runner checks passed"
exit "$((failures > 0))"
