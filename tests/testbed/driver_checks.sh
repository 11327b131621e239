# Runs inside the test-bed guest with norwix_drv loaded (testbed/run
# --driver): the driver-channel checks of norwix_testbed_driver on a quick
# driver, then again on a driver as drivers are (slow, talkative, a second
# net_device, fewer measurements than asked, no length written back) from a
# process with stdin closed, more than 1024 descriptors and a timer's
# signals, then on a driver that declares its private ioctls as vendor
# drivers do; start-mode scans on an associated wlan0, which must end with
# their data, timed against the kernel's own scan; then the driver's unload
# with a measurement and a scan still pending, and a kernel log without
# warnings.
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

norwix_testbed_driver --gtest_color=no || fail "norwix_testbed_driver exited $?"

echo "--- the field driver, stdin closed, 1100 descriptors held, a signal every 50 ms"
(ulimit -n 4096 && exec norwix_testbed_driver --gtest_color=no --field --hold-descriptors 1100 --signals <&-) ||
  fail "norwix_testbed_driver --field exited $?"
for p in short_meas keep_length chatter_ms; do echo 0 >"/sys/module/norwix_drv/parameters/$p"; done

echo "--- the vendor-style driver: private ioctls declared, GET_MEASURE's length in ints"
norwix_testbed_driver --gtest_color=no --vendor || fail "norwix_testbed_driver --vendor exited $?"
echo 0 >/sys/module/norwix_drv/parameters/vendor_priv

echo "--- start-mode scans on wlan0 while it is associated"
events=/tmp/iw-events.log
iw event -t >"$events" 2>&1 &
iw_pid=$!
iw dev wlan0 connect norwix-hall >/dev/null 2>&1
for _ in $(seq 1 40); do
  iw dev wlan0 link | grep -q '^Connected' && break
  sleep 0.25
done
iw dev wlan0 link | grep -q '^Connected' || fail "wlan0 did not associate with norwix-hall"
norwix_testbed_driver --scan-wlan0 3 --signals || fail "a wlan0 scan ended without its data"
sleep 0.5
kill "$iw_pid" 2>/dev/null
# The kernel's own time of each of wlan0's scans, start to end.
# (The first is the scan of the association.)
awk '/ wlan0 .*scan started/ { t = $1 + 0 }
     / wlan0 .*scan (finished|aborted)/ && t {
       printf "kernel scan of wlan0 at %.3f: %.0f ms\n", t, ($1 - t) * 1000; t = 0 }' "$events"

echo "--- unloading norwix_drv with work pending"
norwix_testbed_driver --leave-work-pending || fail "cannot leave work pending"
rmmod norwix_drv || fail "rmmod norwix_drv exited $?"
[ -e /sys/class/net/norwix0 ] && fail "norwix0 is still there after rmmod"
[ -e /sys/class/net/norwix1 ] && fail "norwix1 is still there after rmmod"
# The pending work was due 2 s later: it must not run now.
sleep 2.5
if dmesg | grep -Eq 'WARNING:|BUG:|Oops|general protection|Call Trace'; then
  fail "the kernel log has a warning"
fi
[ "$failures" = 0 ] || { echo "--- dmesg"; dmesg | tail -n 40; }
[ "$failures" = 0 ] && echo "driver checks passed"
exit "$failures"
