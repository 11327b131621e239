# Runs inside the test-bed guest (busybox sh): libnorwix against a real
# kernel, mac80211_hwsim and three hostapd APs. Prints "FAIL: ..." for every
# check that does not hold and exits non-zero if any failed.
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# expect FILE PATTERN WHAT
expect() { grep -Eq "$2" "$1" || fail "$3"; }

echo "--- live passive scan"
norwix scan --json > /tmp/live.txt 2>/tmp/live.err || fail "live scan exited $?"
cat /tmp/live.txt /tmp/live.err
expect /tmp/live.txt '"result_flag":1,"num_aps":3}' "live scan lists the three APs"
# corridor: channel 1, open, MSAP element, age element of 150 x 10 ms
expect /tmp/live.txt '"bssid":"02:00:00:00:01:00","channel":1,"freq_mhz":2412,.*"age_ms":1500,.*"ssid":"norwix-corridor",.*"wpa_or_open":1,.*"msap_enabled":1,' "corridor AP with its age and MSAP elements"
# lab: channel 6, WPA2 (RSN element)
expect /tmp/live.txt '"bssid":"02:00:00:00:02:00","channel":6,.*"ssid":"norwix-lab",.*"wpa_or_open":1,.*"msap_enabled":0,' "lab AP on channel 6"
expect /tmp/live.txt '"bssid":"02:00:00:00:03:00","channel":11,.*"ssid":"norwix-hall",.*"wpa_or_open":1,.*"msap_enabled":0,' "hall AP on channel 11"

echo "--- cached passive scan"
norwix scan --cached --max-cache-age 60 --json > /tmp/cached.txt 2>&1 || fail "cached scan exited $?"
cat /tmp/cached.txt
expect /tmp/cached.txt '"num_aps":3}' "cached scan lists the three APs"

echo "--- wireless-extensions passive scan"
norwix wext-scan --json > /tmp/we.txt 2>&1 || fail "wireless-extensions scan exited $?"
cat /tmp/we.txt
expect /tmp/we.txt '"bytes":[1-9][0-9]*,' "wireless-extensions scan returns data"
expect /tmp/we.txt '"bssid":"02:00:00:00:0[123]:00",.*"essid":"norwix-' "the tool decodes a test-bed AP from the scan data"

echo "--- ranging on a driver without the private ioctls"
if norwix range 02:00:00:00:01:00@1 > /tmp/rtt.txt 2>&1; then fail "ranging succeeded on hwsim"; fi
cat /tmp/rtt.txt
expect /tmp/rtt.txt 'norwix: the driver refused the ranging request \(SET_INNAV: ' "ranging reports the refused SET_INNAV"

[ "$failures" = 0 ] && echo "testbed checks passed"
exit "$failures"
