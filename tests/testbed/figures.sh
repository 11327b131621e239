# Runs inside the test-bed guest with norwix_drv loaded (testbed/run
# --driver): the guest's figures, printed as "figure NAME: N ms" lines for
# the guests of both architectures to be held side by side (the time from
# boot to the APs up, a live scan, a cached scan, a ranging request);
# ranging through the tool with each of the driver's two private-ioctl
# styles, which must give the same report; and the wireless events as a
# 64-bit process receives them (bed-events), which must have the native
# layout: a pointer event's length at 8 and its text from 16.
. /testbed/env
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# Milliseconds since boot (the clock's resolution is 10 ms).
now_ms() { awk '{ printf "%d\n", $1 * 1000 }' /proc/uptime; }
echo "machine $(uname -m), kernel $(uname -r)"
echo "figure boot to the APs up: $(now_ms) ms"

# The mean of N runs of a command, its output in /tmp/last.out.
time_runs() { # NAME N COMMAND...
  local name=$1 n=$2 start i
  shift 2
  start=$(now_ms)
  for i in $(seq "$n"); do
    "$@" >/tmp/last.out 2>/tmp/last.err || { fail "$name: $* exited $?"; cat /tmp/last.err; return 1; }
  done
  echo "figure $name: $(( ($(now_ms) - start) / n )) ms (mean of $n)"
}
time_runs "live scan" 3 "$tool" scan
grep -q '^passive scan (live) on wlan0: [1-9]' /tmp/last.out || { fail "the live scan found no AP"; cat /tmp/last.out; }
time_runs "cached scan" 3 "$tool" scan --cached

params=/sys/module/norwix_drv/parameters
aps="02:4e:57:00:00:01@6 02:4e:57:00:00:06@11 02:4e:57:00:00:0b@1"
# The report's table, without its first line (its time).
for style in native vendor; do
  if [ "$style" = vendor ]; then
    echo 1 >"$params/vendor_priv"
    [ "$(cat "$params/vendor_priv")" = Y ] || { fail "the driver has no vendor-style private ioctls"; continue; }
  fi
  time_runs "ranging request of 3 APs, $style private ioctls" 10 "$tool" -i norwix0 range $aps || continue
  sed 1d /tmp/last.out >"/tmp/range-$style.txt"
  head -n 1 /tmp/last.out
done
echo 0 >"$params/vendor_priv"
grep -q '^02:4e:57:00:00:0b  *1  *4 ' /tmp/range-native.txt || { fail "the ranging report lacks its last AP's last measurement"; cat /tmp/range-native.txt; }
if ! cmp -s /tmp/range-native.txt /tmp/range-vendor.txt; then
  fail "the vendor-style private ioctls give another report"
  diff /tmp/range-native.txt /tmp/range-vendor.txt
fi

# The events of a measurement's end (the driver's) and of a scan's end
# (cfg80211's, through the wireless-extensions scan of wlan0).
bed-events 12000 >/tmp/events.txt &
events_pid=$!
for _ in $(seq 50); do grep -q '^ready' /tmp/events.txt && break; sleep 0.1; done
"$tool" -i norwix0 range 02:4e:57:00:00:01@6 >/dev/null || fail "ranging for the events failed"
"$tool" -i wlan0 wext-scan >/dev/null || fail "the wireless-extensions scan of wlan0 failed"
sleep 0.5
kill "$events_pid" 2>/dev/null
wait "$events_pid" 2>/dev/null
grep '^event' /tmp/events.txt
text="TAVO: OEM-DATA-REQ-SUCCESS"
grep -qx "event if=norwix0 payload=$((16 + ${#text})) len=$((16 + ${#text})) cmd=0x8c02 length=${#text} flags=0 text=\"$text\"" /tmp/events.txt ||
  fail "no measurement-end event of the native layout ($((16 + ${#text})) bytes, the text from 16)"
grep -qx 'event if=wlan0 payload=16 len=16 cmd=0x8b19 length=0 flags=0 text=""' /tmp/events.txt ||
  fail "no scan-complete event of the native layout (16 bytes)"
echo "driver: $(cat "$params/stats")"
[ "$failures" = 0 ] && echo "figures done"
exit "$failures"
