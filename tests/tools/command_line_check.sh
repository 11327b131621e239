#!/usr/bin/env bash
# The tool as a program: arguments, help, exit status and the one line on
# stderr of a failure, and the settings it hands the stand-ins. Every case runs without Wi-Fi hardware: the failures used are
# those a machine without a driver gives (no wifi.interface, no such
# interface, the loopback interface as a driver).
#
#   command_line_check.sh PATH/TO/norwix
set -uo pipefail
tool=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/norwix-cli.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
# No properties and the stand-ins' default host configuration.
export ANDROID_PROPERTY_FILE=/dev/null
unset KORVI_CONF_FILE ANDROID_LOG_STDERR

# check STATUS STDOUT_REGEX STDERR_LINE ARGS...
#   STDOUT_REGEX: extended regex the whole stdout must match ('' : empty)
#   STDERR_LINE:  the one line stderr must hold, exactly ('' : empty)
check() {
  local status=$1 out_re=$2 err_line=$3 rc=0
  shift 3
  "$tool" "$@" > "$work/out" 2> "$work/err" || rc=$?
  local why=""
  [ "$rc" = "$status" ] || why="exit status $rc, not $status"
  if [ -z "$out_re" ]; then
    [ -s "$work/out" ] && why="$why; stdout not empty"
  else
    [[ "$(cat "$work/out")" =~ ^($out_re)$ ]] || why="$why; stdout does not match"
  fi
  if [ -z "$err_line" ]; then
    [ -s "$work/err" ] && why="$why; stderr not empty"
  else
    [ "$(cat "$work/err")" = "$err_line" ] && [ "$(wc -l < "$work/err")" = 1 ] || why="$why; stderr is not the line"
  fi
  if [ -n "$why" ]; then
    echo "FAIL: norwix $*: ${why#; }"
    sed 's/^/  stdout: /' "$work/out" | head -n 5
    sed 's/^/  stderr: /' "$work/err" | head -n 5
    failures=$((failures + 1))
  fi
}

# check_log STATUS LAST_LINE LOG_LINE ARGS...: stderr shows the library's
# messages (the LOG_LINE among them) and ends with a line that begins with
# LAST_LINE.
check_log() {
  local status=$1 last=$2 logged=$3 rc=0
  shift 3
  "$tool" "$@" > "$work/out" 2> "$work/err" || rc=$?
  if [ "$rc" != "$status" ] || ! grep -Fxq -- "$logged" "$work/err" || [[ "$(tail -n 1 "$work/err")" != "$last"* ]]; then
    echo "FAIL: norwix $*: exit status $rc; stderr:"
    sed 's/^/  /' "$work/err" | tail -n 8
    failures=$((failures + 1))
  fi
}

ap=02:00:00:00:01:00@1
no_if="norwix: the driver channel has no interface: name it with -i NAME (or wifi.interface in ANDROID_PROPERTY_FILE)"

# ---- help: for the tool and every command, on stdout, exit 0
check 0 'usage: norwix \[OPTIONS\] COMMAND \[ARGS\].*' '' --help
check 0 'usage: norwix \[OPTIONS\] COMMAND \[ARGS\].*' '' help
check 0 'usage: norwix \[OPTIONS\] COMMAND \[ARGS\].*' '' -h
for c in scan range wext-scan chan version help; do
  check 0 "usage: norwix $c.*" '' "$c" --help
  check 0 "usage: norwix $c.*" '' help "$c"
  check 0 "usage: norwix $c.*" '' -v "$c" -h
done

# ---- bad arguments: exit 2, one line naming what is wrong
check 2 '' "norwix: no command given (see norwix --help)"
check 2 '' "norwix: unknown command 'frob' (see norwix --help)" frob
check 2 '' "norwix: unknown command 'frob' (see norwix --help)" help frob
check 2 '' "norwix: unknown option '--frob' (see norwix --help)" --frob scan
check 2 '' "norwix: --log-level takes a number from 0 to 4, not '9' (see norwix --help)" --log-level 9 version
check 2 '' "norwix: --log-level needs a value (see norwix --help)" version --log-level
check 2 '' "norwix: --max-meas-per-ap takes a number from 1 to 255, not '0' (see norwix --help)" --max-meas-per-ap 0 range "$ap"
check 2 '' "norwix: --use-private-scan takes a number from 0 to 1, not 'yes' (see norwix --help)" --use-private-scan=yes wext-scan
check 2 '' "norwix: --interface takes an interface name of 1 to 15 characters, not 'a-very-long-name0' (see norwix --help)" -i a-very-long-name0 range "$ap"
# -i without its name takes the command's.
took="-i took 'chan', a command, as the interface's name: give it the interface's name (norwix -i wlan0 range ...); only range and wext-scan use one (see norwix --help)"
check 2 '' "norwix: $took" -i chan 2412
check 2 '' "norwix: $took" -i chan
check 2 '' "norwix: scan: unknown option '--live' (see norwix scan --help)" scan --live
check 2 '' "norwix: scan: unexpected argument 'now' (see norwix scan --help)" scan now
check 2 '' "norwix: scan: unexpected argument '--json' (see norwix scan --help)" scan -- --json
check 2 '' "norwix: scan: --max-cache-age applies to --cached (see norwix scan --help)" scan --max-cache-age 5
check 2 '' "norwix: scan: --max-cache-age takes a number from 0 to 4294967295, not '-1' (see norwix scan --help)" scan --cached --max-cache-age -1
check 2 '' "norwix: scan: --max-age takes a number from 0 to 2147483647, not '2147483648' (see norwix scan --help)" scan --max-age 2147483648
check 2 '' "norwix: scan: --max-age-at-trigger takes a number from 0 to 2147483647, not 'x' (see norwix scan --help)" scan --max-age-at-trigger x
check 2 '' "norwix: scan: --count takes a number from 1 to 1000000, not '0' (see norwix scan --help)" scan --count 0
check 2 '' "norwix: scan: --interval applies to --count (see norwix scan --help)" scan --interval 2
check 2 '' "norwix: scan: --interval takes seconds from 0 to 86400 with up to three decimals, not '0.0001' (see norwix scan --help)" scan --count 2 --interval 0.0001
check 2 '' "norwix: scan: --interval takes seconds from 0 to 86400 with up to three decimals, not '86400.5' (see norwix scan --help)" scan --count 2 --interval=86400.5
check 2 '' "norwix: scan: nl80211 scans always use wlan0; --interface applies to range and wext-scan (see norwix scan --help)" -i wlan1 scan
check 2 '' "norwix: range: no AP given (BSSID@CHANNEL ...) (see norwix range --help)" range
check 2 '' "norwix: range: '02:00:00:00:01@1' is not BSSID@CHANNEL, e.g. 02:00:00:00:01:00@1 (see norwix range --help)" range 02:00:00:00:01@1
check 2 '' "norwix: range: '02:00:00:00:01:00' is not BSSID@CHANNEL, e.g. 02:00:00:00:01:00@1 (see norwix range --help)" range 02:00:00:00:01:00
check 2 '' "norwix: range: '02:00:00: 0:01:00@1' is not BSSID@CHANNEL, e.g. 02:00:00:00:01:00@1 (see norwix range --help)" range "02:00:00: 0:01:00@1"
check 2 '' "norwix: range: '02:00:00:00:01:00@x' is not BSSID@CHANNEL, e.g. 02:00:00:00:01:00@1 (see norwix range --help)" range 02:00:00:00:01:00@x
check 2 '' "norwix: range: --tag takes a number from 0 to 65535, not '65536' (see norwix range --help)" range --tag 65536 "$ap"
# What the request cannot carry: channel 0, one beyond the report's byte, a BSSID twice.
check 2 '' "norwix: range: '02:00:00:00:01:00@0': the channel is 1 to 255 (the driver's report holds it in a byte) (see norwix range --help)" range 02:00:00:00:01:00@0
check 2 '' "norwix: range: '02:00:00:00:01:00@256': the channel is 1 to 255 (the driver's report holds it in a byte) (see norwix range --help)" range 02:00:00:00:01:00@256
check 2 '' "norwix: range: '02:00:00:00:01:00@300': the channel is 1 to 255 (the driver's report holds it in a byte) (see norwix range --help)" range 02:00:00:00:01:00@255 02:00:00:00:01:00@300
check 2 '' "norwix: range: '02:00:00:00:01:00@6': 02:00:00:00:01:00 is given twice (the report has one entry per BSSID) (see norwix range --help)" range "$ap" 02:00:00:00:01:00@6
check 2 '' "norwix: range: '02:00:00:00:0A:00@6': 02:00:00:00:0A:00 is given twice (the report has one entry per BSSID) (see norwix range --help)" range 02:00:00:00:0a:00@1 02:00:00:00:0A:00@6
check 2 '' "norwix: range: unknown option '--frob' (see norwix range --help)" range --frob "$ap"
# An AP answers for its own address only: no group or zero address.
check 2 '' "norwix: range: 'ff:ff:ff:ff:ff:ff@6': ff:ff:ff:ff:ff:ff is a group address, not an AP's (see norwix range --help)" range ff:ff:ff:ff:ff:ff@6
check 2 '' "norwix: range: '01:00:5e:00:00:01@6': 01:00:5e:00:00:01 is a group address, not an AP's (see norwix range --help)" range "$ap" 01:00:5e:00:00:01@6
check 2 '' "norwix: range: '00:00:00:00:00:00@6': 00:00:00:00:00:00 is the zero address, not an AP's (see norwix range --help)" range 00:00:00:00:00:00@6
check 2 '' "norwix: range: at most 8 APs, not 9 (see norwix range --help)" range $(for i in 1 2 3 4 5 6 7 8 9; do printf '02:00:00:00:0%s:00@1 ' "$i"; done)
check 2 '' "norwix: wext-scan: --raw and --json exclude each other (see norwix wext-scan --help)" wext-scan --raw f --json
check 2 '' "norwix: wext-scan: --raw needs a value (see norwix wext-scan --help)" wext-scan --raw
check 2 '' "norwix: chan: no frequency given (FREQ in MHz) (see norwix chan --help)" chan
check 2 '' "norwix: chan: invalid frequency 'abc': FREQ is in MHz, 1 to 1000000 (see norwix chan --help)" chan abc
check 2 '' "norwix: chan: invalid frequency '0': FREQ is in MHz, 1 to 1000000 (see norwix chan --help)" chan 0
check 2 '' "norwix: chan: invalid frequency '-5': FREQ is in MHz, 1 to 1000000 (see norwix chan --help)" chan -- -5
check 2 '' "norwix: chan: unexpected argument '2437' (see norwix chan --help)" chan 2412 2437
check 2 '' "norwix: unexpected argument 'chan' (see norwix --help)" help scan chan
check 2 '' "norwix: version: unexpected argument 'now' (see norwix version --help)" version now

# ---- what works anywhere
check 0 '2412 MHz: channel index 1 \(802.11 channel 1\)' '' chan 2412
check 0 '5180 MHz: channel index 30 \(802.11 channel 36\)' '' chan 5180
check 0 '4920 MHz: channel index 16 \(802.11 channel 184\)' '' chan 4920
check 0 '\{"freq_mhz":5825,"channel_index":56,"channel":165\}' '' chan 5825 --json
check 0 '2484 MHz: channel index 14 \(802.11 channel 14\)' '' -- chan 2484
check 0 '2484 MHz: channel index 14 \(802.11 channel 14\)' '' chan -- 2484
check 0 'norwix [0-9]+\.[0-9]+\.[0-9]+
libnorwix: (/[^ ]*libnorwix\.so\.[0-9.]+|linked into /[^ ]*norwix)' '' version
for v in --version -V; do
  check 0 'norwix [0-9]+\.[0-9]+\.[0-9]+
libnorwix: (/[^ ]*libnorwix\.so\.[0-9.]+|linked into /[^ ]*norwix)' '' "$v"
done

# ---- output that cannot be written: exit 1 with the reason
# check_write full|closed ARGS...: stdout is /dev/full, or closed.
check_write() {
  local how=$1 rc=0 err_line="norwix: cannot write the output: No space left on device"
  shift
  if [ "$how" = full ]; then
    "$tool" "$@" > /dev/full 2> "$work/err" || rc=$?
  else
    err_line="norwix: cannot write the output: Bad file descriptor"
    "$tool" "$@" >&- 2> "$work/err" || rc=$?
  fi
  if [ "$rc" != 1 ] || [ "$(cat "$work/err")" != "$err_line" ]; then
    echo "FAIL: norwix $* with stdout $how: exit status $rc; stderr: $(cat "$work/err")"
    failures=$((failures + 1))
  fi
}
check_write full chan 2412 --json
check_write full --help
check_write full version
check_write closed chan 2412
check_write closed help range

# ---- failures: exit 1, one line saying why
check 1 '' "norwix: 2400 MHz is not in the library's channel table" chan 2400
check 1 '' "$no_if" range "$ap"
check 1 '' "$no_if" wext-scan
check 1 '' "norwix: there is no interface nosuchif0" -i nosuchif0 range "$ap"
check 1 '' "norwix: there is no interface nosuchif0" --interface nosuchif0 wext-scan --read-only
check 1 '' "norwix: there is no interface nosuchif0" -inosuchif0 wext-scan --read-only
check 1 '' "norwix: there is no interface norwix0: it is the test driver's, which testbed/run loads with --driver" -i norwix0 range "$ap"

# ---- the stand-ins' settings, given before the library's first use
# The level-4 detail of an open without wifi.interface shows that the
# library reads the tool's host configuration.
check_log 1 "$no_if" "D/OSAL: property_get returned: 0" \
  --log-level 4 range "$ap"
check_log 1 "$no_if" "D/OSAL: property_get returned: 0" \
  range "$ap" --log-level=4
# The interface option goes through the property file, on top of the one named.
printf 'wifi.vendor=bench\nwifi.interface=wlan9\n' > "$work/properties"
# (lo has no wireless extensions, so the scan goes through nl80211, which
# knows no lo either, or is not there at all.)
ANDROID_PROPERTY_FILE="$work/properties" check_log 1 "norwix: lo has no wireless extensions, and " \
  "D/OSAL: wifi.interface is lo" -i lo --log-level 4 wext-scan
# The options go on top of KORVI_CONF_FILE, which keeps its content.
printf 'wlan_enable_1=0\n' > "$work/korvi.conf"
KORVI_CONF_FILE="$work/korvi.conf" check 1 '' \
  "norwix: the driver channel is not open although wifi.interface is set: the host configuration has wlan_enable_1 and wlan_enable_2 at 0" \
  -i lo --max-meas-per-ap 9 range "$ap"
[ "$(cat "$work/korvi.conf")" = "wlan_enable_1=0" ] || { echo "FAIL: KORVI_CONF_FILE was changed"; failures=$((failures + 1)); }
# A file that cannot be read stops the tool rather than being left out.
ANDROID_PROPERTY_FILE="$work/none" check 1 '' \
  "norwix: cannot read ANDROID_PROPERTY_FILE $work/none: No such file or directory" -i lo range "$ap"
# (The stand-in says so itself when it is loaded.)
KORVI_CONF_FILE="$work/none" check_log 1 \
  "norwix: cannot read KORVI_CONF_FILE $work/none: No such file or directory" \
  "korvi_os_api: cannot read KORVI_CONF_FILE $work/none" --log-level 2 range "$ap"
# A host configuration that raises the log level shows the library's messages.
printf 'log_level=4\n' > "$work/verbose.conf"
KORVI_CONF_FILE="$work/verbose.conf" check_log 1 "$no_if" \
  "D/OSAL: property_get returned: 0" range "$ap"
# use_private_scan picks the combined-scan command.
check_log 1 "norwix: the kernel has no wireless extensions: the driver refused the combined-scan command (SIOCSIWPRIV: " \
  "D/OSAL: issueSIWPRIV: ioctl(SIOCSIWPRIV) for lo" -i lo --log-level 4 --use-private-scan 1 wext-scan

[ "$failures" = 0 ] && echo "command-line checks passed"
exit "$failures"
