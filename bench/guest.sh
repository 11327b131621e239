# Runs in the test-bed guest (busybox sh) on the demo set, with bench_guest
# copied in: the library's cached and live requests against iw on the same
# kernel and APs, then the tool's processes against iw's, 21 interleaved runs
# each, and the cached request against its floor in process.
# bench/run-all reads the "figure" lines.
export ANDROID_LOG_STDERR=0
echo "guest: $(uname -r), $(grep -c ^processor /proc/cpuinfo) CPUs"
bench_guest --runs 21 all && bench_guest --runs 21 floor
