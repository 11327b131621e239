# The demo on the test bed (tools/demo runs it with testbed/run), run by the
# guest's busybox sh: a passive scan of the demo APs, then, when the test
# driver's interface norwix0 is there (testbed/run --driver), RTS/CTS ranging
# through it on the APs the scan found.
echo "=== norwix scan: passive scan through nl80211 on wlan0"
norwix scan || exit $?
echo
if [ ! -e /sys/class/net/norwix0 ]; then
  echo "(ranging needs a driver with the private ranging ioctls; mac80211_hwsim has none."
  echo " testbed/run --driver loads the test driver, whose interface norwix0 serves them.)"
  exit 0
fi
ip link set norwix0 up
targets=$(norwix scan --cached --max-cache-age 60 --json |
  sed -n 's/.*"bssid":"\([0-9a-f:]*\)",.*"channel":\([0-9]*\),.*/\1@\2/p' | head -n 8)
echo "=== norwix range: RTS/CTS ranging through the test driver (norwix0) on" $targets
# shellcheck disable=SC2086
norwix -i norwix0 range $targets
