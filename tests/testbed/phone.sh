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

# wlan0's radio is a phone's: wpa_supplicant keeps wlan0 on the open home
# network and runs P2P discovery (p2p_find, as Android's nearby-device
# search does) on the P2P device it adds to the radio, p2p-dev-wlan0 (a
# wdev without a network interface), whose searches are short scans of the
# social channels 1, 6 and 11.
command -v wpa_supplicant >/dev/null 2>&1 || { echo "FAIL: no wpa_supplicant in the guest (install wpasupplicant)"; exit 1; }
mkdir -p /run/wpa_supplicant
cat >/tmp/wpa_supplicant.conf <<'EOF'
ctrl_interface=/run/wpa_supplicant
p2p_disabled=0
device_name=norwix-phone
device_type=10-0050F204-5
network={
	ssid="norwix-home"
	key_mgmt=NONE
}
EOF
wpa_supplicant -B -D nl80211 -i wlan0 -c /tmp/wpa_supplicant.conf -f /tmp/wpa_supplicant.log ||
  { echo "FAIL: wpa_supplicant does not start"; cat /tmp/wpa_supplicant.log; exit 1; }
for i in $(seq 50); do
  [ -S /run/wpa_supplicant/p2p-dev-wlan0 ] && break
  sleep 0.2
done
[ -S /run/wpa_supplicant/p2p-dev-wlan0 ] || { echo "FAIL: wpa_supplicant made no P2P device"; tail -n 40 /tmp/wpa_supplicant.log; exit 1; }
# The search goes on until stopped; it is started again now and then, as a
# phone's apps do.
(while :; do
  wpa_cli -p /run/wpa_supplicant -i p2p-dev-wlan0 p2p_find type=social >/dev/null 2>&1
  sleep 60
  wpa_cli -p /run/wpa_supplicant -i p2p-dev-wlan0 p2p_stop_find >/dev/null 2>&1
done) &

# A second station on wlan0's radio, with a MAC address of its own, scans
# the 2.4 GHz band in a loop, each scan a moment after the last one's end
# (or refusal). Its scans take 2 to 4 s on an emulated CPU, so that a
# request that loses the radio to it twice still ends within the library's
# 15 s (a scan of every channel takes 7 s there).
phy=$(cat /sys/class/net/wlan0/phy80211/name)
iw phy "$phy" interface add wlan0s type managed &&
  ip link set wlan0s address 02:00:00:00:5a:01 &&
  ip link set wlan0s up || { echo "FAIL: no second station on $phy"; exit 1; }
# While this file exists, the scanners of wlan0's radio other than the P2P
# device pause (bed-phone-test's requests beside P2P discovery alone).
export NORWIX_P2P_ONLY=/tmp/norwix-p2p-only
(while :; do
  [ -e $NORWIX_P2P_ONLY ] && { sleep 0.2; continue; }
  timeout 20 iw dev wlan0s scan freq 2412 2417 2422 2427 2432 2437 2442 2447 2452 2457 2462 >/dev/null 2>&1
  sleep 0.3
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

# Other processes scan wlan0 in ways that cannot serve a request: one on
# 5 GHz only (hwsim's radios have the band), one that aborts each of its
# scans a moment after it started.
(while :; do
  sleep 2.3
  [ -e $NORWIX_P2P_ONLY ] && continue
  iw dev wlan0 scan trigger freq 5180 5200 5220 5240 >/dev/null 2>&1
done) &
(while :; do
  sleep 4.1
  [ -e $NORWIX_P2P_ONLY ] && continue
  iw dev wlan0 scan trigger >/dev/null 2>&1 && sleep 0.3 && iw dev wlan0 scan abort >/dev/null 2>&1
done) &

# Another user of wlan0 triggers a scan now and then and does not wait for it.
(while :; do
  sleep 3
  [ -e $NORWIX_P2P_ONLY ] && continue
  iw dev wlan0 scan trigger >/dev/null 2>&1
done) &

# The records and figures go to the output; the library's log stays in the
# test's capture.
unset ANDROID_LOG_STDERR
bed-phone-test --gtest_color=no
rc=$?
echo "scan ends on $phy: $(grep -c "(phy #${phy#phy}): scan \(finished\|aborted\)" "$events"), of them" \
  "p2p-dev-wlan0 $(grep -c "^[0-9.]*: wdev .*(phy #${phy#phy}): scan \(finished\|aborted\)" "$events")," \
  "wlan0s $(grep -c ' wlan0s .*scan \(finished\|aborted\)' "$events")," \
  "wlan0 $(grep -c ' wlan0 .*scan \(finished\|aborted\)' "$events")"
if [ "$rc" != 0 ]; then
  echo "--- scan events of $phy (iw event -t), the P2P device's listening left out"
  grep "(phy #${phy#phy})" "$events" | grep -v "remain on" | tail -n 150
  for sta in $stations; do
    echo "--- scan ends of $sta: $(grep -c " $sta .*scan \(finished\|aborted\)" "$events")"
  done
  echo "--- wpa_supplicant"
  tail -n 40 /tmp/wpa_supplicant.log
fi
exit "$rc"
