#!/usr/bin/env bash
# The installed package as a consumer sees it: a temporary install of the
# build tree, its library files, and the example consumer built against it
# once through find_package(norwix) and once through pkg-config, then run.
#
#   install_check.sh BUILD_DIR SOURCE_DIR C_COMPILER [--build-only]
#
# --build-only: the consumers are built, not run (a sanitizer build: its
# runtime must come first in a program that was not built with it).
set -euo pipefail
build=$1 src=$2 cc=$3 run=1
[ "${4:-}" = --build-only ] && run=0
work=$(mktemp -d "${TMPDIR:-/tmp}/norwix-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" > "$work/install.log"
lib=$(dirname "$(find "$work/prefix" -name libnorwix.so.1 | head -n 1)")
[ -n "$lib" ] || fail "no libnorwix.so.1 installed"

# The library's file names: the real file, its SONAME link, the link-time name.
soname=$(readelf -d "$lib/libnorwix.so.1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libnorwix.so.1 ] || fail "SONAME is '$soname'"
[ -f "$lib/libnorwix.so.1.0.0" ] && [ ! -L "$lib/libnorwix.so.1.0.0" ] || fail "libnorwix.so.1.0.0 is not a file"
[ "$(readlink "$lib/libnorwix.so.1")" = libnorwix.so.1.0.0 ] || fail "libnorwix.so.1 does not link to libnorwix.so.1.0.0"
[ "$(readlink "$lib/libnorwix.so")" = libnorwix.so.1 ] || fail "libnorwix.so does not link to libnorwix.so.1"
# What it imports: the device's platform libraries by their own names (no
# version), libnl, and the C and C++ runtimes; nothing else.
needed=$(readelf -d "$lib/libnorwix.so.1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for want in liblog.so libcutils.so libkorvi_os_api.so; do
  grep -qx "$want" <<< "$needed" || fail "NEEDED has no $want: $(echo $needed)"
done
others=$(grep -Evx 'liblog\.so|libcutils\.so|libkorvi_os_api\.so|libnl(-genl)?-3\.so\.[0-9]+|lib(c|m|stdc\+\+|gcc_s|asan|ubsan|tsan)\.so\.[0-9]+' <<< "$needed" || true)
[ -z "$others" ] || fail "NEEDED has more than the platform, libnl and the runtimes: $(echo $others)"
# Every exported name carries the library's version node, nothing else is exported.
unversioned=$(nm -D --defined-only "$lib/libnorwix.so.1" | awk '$3 !~ /@@NORWIX_1$/ && $3 != "NORWIX_1" {print $3}')
[ -z "$unversioned" ] || fail "exported without the version node: $unversioned"

# A device build: the library without the platform stand-ins.
for c in runtime development; do
  cmake --install "$build" --prefix "$work/device" --component "$c" >> "$work/install.log"
done
if find "$work/device" -name 'liblog.so*' -o -name 'libcutils.so*' -o -name 'libkorvi_os_api.so*' | grep -q .; then
  fail "the runtime and development components hold platform stand-ins"
fi
[ -e "$work/device/include/norwix/norwix.h" ] || fail "the development component has no headers"

# The consumer runs on the test machine's kernel: it scans, or says why not.
run_consumer() { # WHAT PROGRAM
  local out rc=0
  [ "$run" = 1 ] || { echo "$1: built"; return; }
  out=$(ANDROID_LOG_STDERR=0 "$2" --cached 2>&1) || rc=$?
  echo "$1: $out"
  if [ "$rc" = 0 ]; then
    grep -Eq '^APs: [0-9]+$' <<< "$out" || fail "$1: no AP count"
  else
    grep -q 'there is no interface wlan0' <<< "$out" || fail "$1: exit status $rc"
  fi
}

cmake -S "$src/examples" -B "$work/find_package" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$work/prefix" > "$work/configure.log" || { cat "$work/configure.log"; fail "find_package build"; }
cmake --build "$work/find_package" > "$work/build.log" || { cat "$work/build.log"; fail "find_package build"; }
run_consumer find_package "$work/find_package/passive_scan_count"

export PKG_CONFIG_PATH="$lib/pkgconfig"
mkdir -p "$work/pkg-config"
make -s -C "$work/pkg-config" -f "$src/examples/Makefile" VPATH="$src/examples" CC="$cc" \
  CFLAGS="-O2 -Wall -Wextra -Werror" passive_scan_count > "$work/make.log" 2>&1 || { cat "$work/make.log"; fail "pkg-config build"; }
run_consumer pkg-config "$work/pkg-config/passive_scan_count"
echo "installed package checks passed"
