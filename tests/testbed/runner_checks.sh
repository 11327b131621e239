#!/usr/bin/env bash
# The test-bed runner's own behaviour, on the host: the guest command's exit
# status, stdout and stderr come back apart, a failure brings the guest's
# log (as text), the time-out stops qemu, and --shell runs the commands
# piped into it, and on a terminal ends as it should (on_terminal.py); and
# the demo's help and its failing step, which boot nothing.
#   runner_checks.sh RUNNER BUILD_DIR [ARCH]
# With ARCH arm64 the guests are arm64 ones (BUILD_DIR an arm64 tree), whose
# shell must also have hostapd and wpa_supplicant; the demo, a host
# program, and --copy of the host's xz are left to the default guest.
set -uo pipefail
run=$1
build=$2
arch=${3:-x86_64}
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

if [ "$arch" = x86_64 ]; then
  demo="$(dirname "$run")/../tools/demo"
  NORWIX_BUILD_DIR="$out/none" "$demo" --help >"$out/stdout" 2>"$out/stderr"
  rc=$?
  [ "$rc" = 0 ] || fail "tools/demo --help: exit status $rc"
  grep -q '^  tools/demo \[testbed/run options' "$out/stdout" || fail "tools/demo --help: no usage"
  grep -q -- '--log-level N' "$out/stdout" || fail "tools/demo --help: not the runner's options"
  [ -s "$out/stderr" ] && fail "tools/demo --help says more than the help: $(cat "$out/stderr")"
  [ -e "$out/none" ] && fail "tools/demo --help made a build tree"
  # A step that fails: the configure of a tree made from another source.
  mkdir -p "$out/other"
  echo 'CMAKE_HOME_DIRECTORY:INTERNAL=/no/such/source' >"$out/other/CMakeCache.txt"
  NORWIX_BUILD_DIR="$out/other" "$demo" >"$out/stdout" 2>"$out/stderr"
  rc=$?
  [ "$rc" = 1 ] || fail "tools/demo with a failing configure: exit status $rc, not 1"
  grep -q "^demo: configuring" "$out/stderr" || fail "tools/demo shows no progress line"
  grep -q "the whole log is $out/other/demo.log" "$out/stderr" || fail "tools/demo does not name its log: $(cat "$out/stderr")"
  grep -q 'does not match the source' "$out/other/demo.log" || fail "the demo's log lacks CMake's error"
  grep -q 'does not match the source' "$out/stderr" || fail "tools/demo does not show the log's end"
  grep -q 'booting\|starting the test bed' "$out/stderr" && fail "tools/demo went on after the failure"
fi

"$run" --no-install --arch "$arch" --build-dir "$build" --aps no-such-set -- true >"$out/stdout" 2>"$out/stderr"
rc=$?
[ "$rc" = 2 ] || fail "exit status $rc for an unknown AP set, not 2"
grep -q 'no access-point set no-such-set' "$out/stderr" || fail "no word of the unknown AP set"
"$run" --no-install --arch "$arch" --build-dir "$build" --shell -- true >"$out/stdout" 2>"$out/stderr"
rc=$?
[ "$rc" = 2 ] || fail "exit status $rc for --shell with a command, not 2"

# --copy puts a host program (with its libraries) in the guest's /usr/bin.
copy=(--copy "$(command -v xz)")
[ "$arch" = x86_64 ] || copy=()
"$run" --no-install --arch "$arch" --build-dir "$build" "${copy[@]}" -- \
  sh -c 'echo out-of-the-guest; echo err-of-the-guest >&2; [ -x /usr/bin/xz ] && /usr/bin/xz --version | head -n 1; printf "\033[6n\033[2J\a" >/dev/console; exit 3' \
  >"$out/stdout" 2>"$out/stderr"
rc=$?
[ "$rc" = 77 ] && exit 77
cat "$out/stdout" "$out/stderr"
[ "$rc" = 3 ] || fail "exit status $rc, not the command's 3"
grep -qx 'out-of-the-guest' "$out/stdout" || fail "the command's output is not on stdout"
grep -qx 'err-of-the-guest' "$out/stderr" || fail "the command's stderr is not on stderr"
grep -q 'err-of-the-guest' "$out/stdout" && fail "the command's stderr is on stdout"
[ ${#copy[@]} = 0 ] || grep -q '^xz (XZ Utils)' "$out/stdout" || fail "the program of --copy does not run in the guest"
grep -q '^---- guest log' "$out/stderr" || fail "no guest log after the failure"
grep -q '^--- /tmp/hostapd-.*\.log' "$out/stderr" || fail "the guest log has no hostapd log"
grep -q '^--- dmesg' "$out/stderr" || fail "the guest log has no dmesg"
# A terminal's escape sequences on the console (a shell's cursor query, a
# screen clear) are not written to the host's terminal.
LC_ALL=C grep -q $'[\x01-\x08\x1b]' "$out/stderr" && fail "the guest log has control characters"

start=$SECONDS
# A limit shorter than the boot is the run's limit all the same.
"$run" --no-install --arch "$arch" --build-dir "$build" --timeout 3 -- sleep 600 >"$out/stdout" 2>"$out/stderr"
rc=$?
cat "$out/stdout" "$out/stderr"
[ "$rc" = 124 ] || fail "exit status $rc after the time-out, not 124"
[ $((SECONDS - start)) -lt 30 ] || fail "the time-out of 3 s took $((SECONDS - start)) s"
grep -q 'timed out after 3s' "$out/stderr" || fail "no word of the time-out of 3 s"
# On a loaded machine the preparation alone may spend the 3 s: then the
# run ends before the boot, and no guest was started. Otherwise the guest
# that was started is gone; other guests of the same build tree may be
# running (ctest -j): look for this run's.
if ! grep -q 'timed out after 3s, before the guest booted' "$out/stderr"; then
  rundir=$(sed -n 's/^---- guest log (\(.*\)\/console.log)$/\1/p' "$out/stderr")
  if [ -z "$rundir" ]; then
    fail "the guest log names no run folder"
  elif pgrep -f "qemu-system-.* .*$rundir/" >/dev/null; then
    fail "qemu is still running"
  fi
fi

# The shell: commands piped in run in the guest of the architecture with the
# tool, iw, hostapd (and wpa_supplicant) and the APs up, in one shell; their
# stdout and stderr come back apart, with nothing of the console's, and the
# status is the shell's.
printf '%s\n' 'echo "tool $NORWIX_TESTBED_TOOL"' 'iw dev | grep -c "type AP"' \
  '$NORWIX_TESTBED_TOOL version | head -n 1' 'echo "machine $(uname -m)"' \
  'for p in iw hostapd wpa_supplicant; do $p -v >/dev/null 2>&1; [ $? -le 1 ] && echo "runs $p"; done' \
  'cd /testbed/aps' 'ls -1' 'echo to-stderr >&2' 'exit 7' |
  "$run" --no-install --arch "$arch" --build-dir "$build" --shell >"$out/stdout" 2>"$out/stderr"
rc=$?
cat "$out/stdout" "$out/stderr"
[ "$rc" = 7 ] || fail "the shell's exit status $rc, not 7"
tool=$(sed -n 's/^tool //p' "$out/stdout")
[ -n "$tool" ] || fail "the shell ran no command"
grep -qx '3' "$out/stdout" || fail "the shell does not see the demo's 3 APs"
grep -q "^$tool [0-9]" "$out/stdout" || fail "the tool does not run in the shell"
machine=x86_64
[ "$arch" = arm64 ] && machine=aarch64
grep -qx "machine $machine" "$out/stdout" || fail "the guest is not an $machine machine"
programs="iw hostapd"
# The default guest has wpa_supplicant when the host has it.
{ [ "$arch" = arm64 ] || command -v wpa_supplicant >/dev/null || [ -x /usr/sbin/wpa_supplicant ]; } &&
  programs="$programs wpa_supplicant"
for p in $programs; do
  grep -qx "runs $p" "$out/stdout" || fail "$p does not run in the shell"
done
grep -qx 'hall.conf' "$out/stdout" || fail "the piped commands do not run in one shell (cd, then ls)"
grep -qx 'to-stderr' "$out/stderr" || fail "the shell's stderr is not on stderr"
grep -q 'to-stderr' "$out/stdout" && fail "the shell's stderr is on stdout"
grep -q '=== testbed\|reboot' "$out/stdout" && fail "the console is in the shell's output"
grep -q 'echo' "$out/stdout" && fail "the piped commands are echoed"
grep -q '^---- guest log' "$out/stderr" || fail "no guest log after the shell failed"
# Input that ends without exit powers the guest off too.
echo 'true' | "$run" --no-install --arch "$arch" --build-dir "$build" --shell --timeout 200 >"$out/stdout" 2>"$out/stderr"
rc=$?
[ "$rc" = 0 ] || { cat "$out/stdout" "$out/stderr"; fail "the end of the input gives status $rc, not 0"; }

# The shell on a terminal: output that ends without a newline, and Ctrl-],
# each leave the terminal as it was.
terminal="$(dirname "$0")/on_terminal.py"
"$terminal" 'printf done; exit 0\r' 240 "$run" --no-install --arch "$arch" --build-dir "$build" --shell >"$out/term" 2>&1
grep -qx 'status 0' "$out/term" || { tail -n 20 "$out/term"; fail "a shell whose output ends without a newline: not status 0"; }
grep -qx 'modes sane' "$out/term" || fail "the terminal is left raw after the shell's exit"
"$terminal" '\x1d' 240 "$run" --no-install --arch "$arch" --build-dir "$build" --shell >"$out/term" 2>&1
grep -qx 'status 130' "$out/term" || { tail -n 20 "$out/term"; fail "Ctrl-]: not status 130"; }
grep -qx 'modes sane' "$out/term" || fail "the terminal is left raw after Ctrl-]"
grep -q 'ended from the host' "$out/term" || fail "Ctrl-]: no word of the end"
grep -qx 'staircase 0' "$out/term" || fail "Ctrl-]: lines written while the terminal was raw ($(grep '^staircase' "$out/term"))"

[ "$failures" = 0 ] && echo "runner checks passed"
exit "$((failures > 0))"
