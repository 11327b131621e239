# Runs inside the test-bed guest with norwix_drv loaded (testbed/run
# --driver): the driver-channel checks of norwix_testbed_driver.
norwix_testbed_driver --gtest_color=no
rc=$?
[ "$rc" = 0 ] || { echo "--- dmesg"; dmesg | tail -n 20; }
exit "$rc"
