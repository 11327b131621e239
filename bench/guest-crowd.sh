# Runs in the test-bed guest (busybox sh) on the crowd set (testbed/aps/crowd:
# ten radios of 50 BSSs), with bench_guest copied in: the cached request
# against its floor in process at 500 BSSs, then at 150 and 50, the radios
# after the third and after the first stopped and their BSSs flushed from
# the kernel's list. bench/run-all reads the "figure" lines.
export ANDROID_LOG_STDERR=0
stop_radios() { # FIRST LAST: stops the hostapd of radios FIRST to LAST
  pids=""
  for n in $(seq "$1" "$2"); do
    pids="$pids $(cat "/run/hostapd-radio$(printf %02d "$n").pid")"
  done
  kill $pids || return 1
  # Each removes its 50 interfaces on the way out.
  for pid in $pids; do
    while kill -0 "$pid" 2>/dev/null; do sleep 0.2; done
  done
  sleep 2
  # A scan that flushes what it did not hear: the stopped radios' BSSs.
  iw dev wlan0 scan flush >/dev/null
}
bench_guest --runs 61 --bss 500 floor &&
  stop_radios 4 10 && bench_guest --runs 61 --bss 150 floor &&
  stop_radios 2 3 && bench_guest --runs 61 --bss 50 floor
