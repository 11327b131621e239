#!/usr/bin/env bash
# The installed package as a consumer sees it: a temporary install of the
# build tree into a prefix that already holds the device's own liblog (as
# Debian's android-liblog-dev puts it there), its library files, and the
# example consumer built against it once through find_package(norwix) and
# once through pkg-config, then run with nothing of the build tree.
#
#   install_check.sh BUILD_DIR SOURCE_DIR C_COMPILER [--build-only]
#
# --build-only: the consumers are built, not run (a sanitizer build: its
# runtime must come first in a program that was not built with it).
set -euo pipefail
build=$1 src=$2 cc=$3 run=1
[ "${4:-}" = --build-only ] && run=0
# The build tree's libraries, which hosts and tests load: no empty entry in
# a run path, which the loader reads as the current directory. (A tool that
# is not linked statically, as in a sanitizer build, still has CMake's
# padded build run path: it runs from the build tree only.)
for f in $(find "$build/src" "$build/platform" -maxdepth 1 -type f -name '*.so*' 2>/dev/null); do
  path=$(readelf -d "$f" 2>/dev/null | sed -n 's/.*(R\(UN\)\?PATH).*\[\(.*\)\]/\2/p')
  case ":$path:" in
  *::*) [ -z "$path" ] || { echo "FAIL: $f: its run path '$path' has an empty entry (the current directory)" >&2; exit 1; } ;;
  esac
done
work=$(mktemp -d "${TMPDIR:-/tmp}/norwix-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The real liblog's names, which the stand-ins also carry: the install must
# leave them as they are and put nothing where a search for them looks.
prefix="$work/prefix"
mkdir -p "$prefix/include/android" "$prefix/include/cutils" "$prefix/lib"
echo '/* the device liblog */' > "$prefix/include/android/log.h"
echo '/* the device libcutils */' > "$prefix/include/cutils/properties.h"
echo 'the device liblog' > "$prefix/lib/liblog.so"
cmake --install "$build" --prefix "$prefix" > "$work/install.log"
lib=$(dirname "$(find "$prefix" -name libnorwix.so.1 | head -n 1)")
[ "$lib" != . ] || fail "no libnorwix.so.1 installed"
[ "$(cat "$prefix/include/android/log.h")" = '/* the device liblog */' ] &&
  [ "$(cat "$prefix/include/cutils/properties.h")" = '/* the device libcutils */' ] &&
  [ "$(cat "$prefix/lib/liblog.so")" = 'the device liblog' ] || fail "the install overwrote the device's liblog or libcutils"
# Outside include/norwix/ and lib/norwix/, only the library, its package
# files and the tool.
stray=$(cd "$prefix" && find . \( -type f -o -type l \) ! -path './include/norwix/*' ! -path "./${lib#"$prefix/"}/norwix/*" \
  ! -path "./${lib#"$prefix/"}/libnorwix.so*" ! -path "./${lib#"$prefix/"}/cmake/norwix/*" ! -path "./${lib#"$prefix/"}/pkgconfig/norwix.pc" \
  ! -path ./bin/norwix ! -path ./include/android/log.h ! -path ./include/cutils/properties.h ! -path ./lib/liblog.so | sort)
[ -z "$stray" ] || fail "installed outside the library's own places: $(echo $stray)"
for f in liblog.so libcutils.so libkorvi_os_api.so; do
  [ -f "$lib/norwix/$f" ] || fail "the stand-in $f is not in $lib/norwix"
done
[ -f "$prefix/include/norwix/platform/android/log.h" ] || fail "the stand-ins' headers are not in include/norwix/platform"
# Nothing installed looks for libraries in the build tree.
for f in $(find "$prefix" -type f -name '*.so*') $(find "$prefix/bin" -type f 2>/dev/null); do
  readelf -d "$f" 2>/dev/null | grep -F "$build" && fail "$f has a run path into the build tree"
done
runpath=$(readelf -d "$lib/libnorwix.so.1" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[ "$runpath" = '$ORIGIN/norwix' ] || fail "libnorwix's run path is '$runpath'"

# The library's file names: the real file, its SONAME link, the link-time name.
soname=$(readelf -d "$lib/libnorwix.so.1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libnorwix.so.1 ] || fail "SONAME is '$soname'"
[ -f "$lib/libnorwix.so.1.0.0" ] && [ ! -L "$lib/libnorwix.so.1.0.0" ] || fail "libnorwix.so.1.0.0 is not a file"
[ "$(readlink "$lib/libnorwix.so.1")" = libnorwix.so.1.0.0 ] || fail "libnorwix.so.1 does not link to libnorwix.so.1.0.0"
[ "$(readlink "$lib/libnorwix.so")" = libnorwix.so.1 ] || fail "libnorwix.so does not link to libnorwix.so.1"
# What it imports: the device's platform libraries by their own names (no
# version), libnl and the C runtime; nothing else (no C++ runtime: the
# library is built without exceptions; a sanitizer's runtime may bring one).
needed=$(readelf -d "$lib/libnorwix.so.1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for want in liblog.so libcutils.so libkorvi_os_api.so; do
  grep -qx "$want" <<< "$needed" || fail "NEEDED has no $want: $(echo $needed)"
done
runtimes='c|m|asan|ubsan|tsan'
[ "$run" = 0 ] && runtimes="$runtimes|stdc\+\+|gcc_s"
others=$(grep -Evx "liblog\.so|libcutils\.so|libkorvi_os_api\.so|libnl(-genl)?-3\.so\.[0-9]+|lib($runtimes)\.so\.[0-9]+" <<< "$needed" || true)
[ -z "$others" ] || fail "NEEDED has more than the platform, libnl and the C runtime: $(echo $others)"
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
# The host OS-API's declarations are not on the public include path.
[ ! -e "$work/device/include/norwix/korvi_os_api.h" ] && [ ! -e "$prefix/include/norwix/korvi_os_api.h" ] ||
  fail "korvi_os_api.h is installed with the public headers"

# The consumer runs on the test machine's kernel, in an environment of its
# own (no LD_LIBRARY_PATH): it scans, or says why not. Its libraries come
# from the prefix (the stand-ins from lib/norwix) or the system, none from
# the build tree.
run_consumer() { # WHAT PROGRAM
  local out rc=0 libs
  [ "$run" = 1 ] || { echo "$1: built"; return; }
  libs=$(env -i PATH=/usr/bin:/bin ldd "$2")
  grep -F "$build" <<< "$libs" && fail "$1 loads from the build tree"
  loaded() { realpath "$(awk -v n="$1" '$1 == n && $2 == "=>" { print $3 }' <<< "$libs")" 2>/dev/null; }
  [ "$(loaded libnorwix.so.1)" = "$(realpath "$lib/libnorwix.so.1.0.0")" ] || fail "$1 does not load the installed libnorwix: $libs"
  [ "$(loaded liblog.so)" = "$(realpath "$lib/norwix/liblog.so")" ] || fail "$1 does not load the installed stand-in liblog: $libs"
  out=$(env -i PATH=/usr/bin:/bin ANDROID_LOG_STDERR=0 "$2" --cached 2>&1) || rc=$?
  echo "$1: $out"
  if [ "$rc" = 0 ]; then
    grep -Eq '^APs: [0-9]+$' <<< "$out" || fail "$1: no AP count"
  else
    grep -q 'there is no interface wlan0' <<< "$out" || fail "$1: exit status $rc"
  fi
}

cmake -S "$src/examples" -B "$work/find_package" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$prefix" > "$work/configure.log" || { cat "$work/configure.log"; fail "find_package build"; }
cmake --build "$work/find_package" > "$work/build.log" || { cat "$work/build.log"; fail "find_package build"; }
run_consumer find_package "$work/find_package/passive_scan_count"

export PKG_CONFIG_PATH="$lib/pkgconfig"
mkdir -p "$work/pkg-config"
make -s -C "$work/pkg-config" -f "$src/examples/Makefile" VPATH="$src/examples" CC="$cc" \
  CFLAGS="-O2 -Wall -Wextra -Werror" passive_scan_count > "$work/make.log" 2>&1 || { cat "$work/make.log"; fail "pkg-config build"; }
run_consumer pkg-config "$work/pkg-config/passive_scan_count"
echo "installed package checks passed"
