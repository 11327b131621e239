# Runs inside the test-bed guest with norwix_drv loaded (testbed/run
# --driver): the driver-channel checks of norwix_testbed_driver, then the
# driver's unload with a measurement and a scan still pending, and a kernel
# log without warnings.
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

norwix_testbed_driver --gtest_color=no || fail "norwix_testbed_driver exited $?"

echo "--- unloading norwix_drv with work pending"
norwix_testbed_driver --leave-work-pending || fail "cannot leave work pending"
rmmod norwix_drv || fail "rmmod norwix_drv exited $?"
[ -e /sys/class/net/norwix0 ] && fail "norwix0 is still there after rmmod"
# The pending work was due 2 s later: it must not run now.
sleep 2.5
if dmesg | grep -Eq 'WARNING:|BUG:|Oops|general protection|Call Trace'; then
  fail "the kernel log has a warning"
fi
[ "$failures" = 0 ] || { echo "--- dmesg"; dmesg | tail -n 40; }
[ "$failures" = 0 ] && echo "driver checks passed"
exit "$failures"
