# Runs inside the test-bed guest on the phone set (testbed/run --aps phone
# --stations 2): makes wlan0 and its neighbours look like a phone's radio,
# then leaves the requests and their checks to bed-phone-test.
. /testbed/env
events=/tmp/iw-events.log
export NORWIX_IW_EVENTS=$events

# The kernel's own account of every scan, each event stamped as iw reads
# it: at real-time priority when chrt is there, so that iw reads it no later
# than the library does.
rt=""
command -v chrt >/dev/null 2>&1 && rt="chrt -f 50"
$rt iw event -t >"$events" 2>&1 &

# wlan0 joins the open home network, and joins it again whenever it has
# left it (taken down, or a beacon lost on a loaded machine).
(while :; do
  iw dev wlan0 link | grep -q '^Connected' || iw dev wlan0 connect norwix-home >/dev/null 2>&1
  sleep 1
done) &

# The other stations scan all the time, each on a radio of its own, so that
# scans of other interfaces start and end on the scan group while the
# library waits for its own and dumps: short scans of one channel, and
# whole ones.
[ -n "$stations" ] || { echo "FAIL: no other station (testbed/run --stations N)"; exit 1; }
for sta in $stations; do
  (while :; do
    timeout 20 iw dev "$sta" scan freq 2412 >/dev/null 2>&1
    timeout 20 iw dev "$sta" scan freq 2437 >/dev/null 2>&1
    timeout 20 iw dev "$sta" scan >/dev/null 2>&1
  done) &
done

# Another user of wlan0 triggers a scan now and then and does not wait for it.
(while :; do
  sleep 3
  iw dev wlan0 scan trigger >/dev/null 2>&1
done) &

# The records and figures go to the output; the library's log stays in the
# test's capture.
unset ANDROID_LOG_STDERR
bed-phone-test --gtest_color=no
rc=$?
if [ "$rc" != 0 ]; then
  echo "--- wlan0's scan events (iw event -t)"
  grep ' wlan0 ' "$events" | tail -n 80
  for sta in $stations; do
    echo "--- scan ends of $sta: $(grep -c " $sta .*scan \(finished\|aborted\)" "$events")"
  done
fi
exit "$rc"
