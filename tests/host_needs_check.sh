#!/usr/bin/env bash
# Keeps the table of what the host process needs (docs/android-integration.md,
# "What the host process needs on a device") true to the sources: every socket, multicast
# group, ioctl request and property that src/ uses has its row, with the
# request's number as the headers define it, and the table names nothing
# that src/ does not use.
#
#   tests/host_needs_check.sh SOURCE_DIR
set -euo pipefail
top=${1:?usage: host_needs_check.sh SOURCE_DIR}
cd "$top"
cc=${CC:-cc}
page=docs/android-integration.md

fail=0
complain() { echo "host_needs_check: $*" >&2; fail=1; }

# The table: the rows that follow the marker.
table=$(awk '/<!-- host-needs -->/{m=1; next} m && /^\|/{print; t=1; next} m && t {exit}' "$page")
[ -n "$table" ] || { echo "host_needs_check: no table after <!-- host-needs --> in $page" >&2; exit 1; }
first_column=$(awk -F'|' 'NR > 2 {print $2}' <<< "$table")

# The value of a name in the headers of the wireless ioctls; empty when it
# is no number.
value_of() {
  printf '#include <linux/wireless.h>\n#include "wipsFuncs.h"\n%s\n' "$1" |
    "$cc" -E -P -Iinclude -x c - 2>/dev/null | tail -n 1 | tr -d ' ()' | grep -xE '0x[0-9A-Fa-f]+' || true
}

# shellcheck disable=SC2046 # file names without spaces
text=$(cat $(find src -name '*.cpp' -o -name '*.h' | sort))
code() { printf '%s\n' "$text"; }

# What src/ uses, one item a line.
used=$(
  {
    # socket(FAMILY, TYPE, PROTOCOL): the family, and the netlink protocol.
    # (The type may carry flags: SOCK_DGRAM | SOCK_CLOEXEC.)
    code | grep -oE 'socket\((AF_[A-Z0-9]+), *SOCK_[A-Z]+( *\| *SOCK_[A-Z]+)*, *[A-Z_0-9]+\)' |
      sed -E 's/socket\((AF_[A-Z0-9]+), *SOCK_[A-Z]+( *\| *SOCK_[A-Z]+)*, *([A-Z_0-9]+)\)/\1\n\3/' | grep -v '^0$'
    # libnl's genl_connect opens a generic netlink socket.
    if grep -q 'genl_connect(' <<< "$text"; then printf 'AF_NETLINK\nNETLINK_GENERIC\n'; fi
    code | grep -oE 'nl_groups *= *RTMGRP_[A-Z_]+' | grep -oE 'RTMGRP_[A-Z_]+'
    code | grep -oE 'nl_get_multicast_id\([^,]+, *"[^"]+", *"[^"]+"\)' | sed -E 's/.*"([^"]+)"\)$/\1/'
    # The events of the scan stream that wext_stream.cpp writes carry the
    # numbers of the requests whose answers they are (SIOCGIWAP, ...); it
    # issues none of them.
    cat $(find src -name '*.cpp' -o -name '*.h' | grep -v '/wext_stream\.' | sort) |
      grep -oE '\bSIOC[SG]IW[A-Z]+\b'
    code | grep -oE 'ioctl\([^,]+, *[A-Z][A-Z_]+,' | sed -E 's/.*, *([A-Z_]+),$/\1/'
    # The driver's private requests, wherever they are named: those of the
    # wireless range (0x8Bxx) that the headers define and src/ uses.
    for name in $(cat include/*.h src/*.h 2>/dev/null | grep -oE '^#define [A-Z][A-Z_]+ +0x8[Bb][0-9A-Fa-f]{2}\b' |
      awk '{print $2}'); do
      grep -qw "$name" <<< "$(grep -v '^#define' <<< "$text")" && echo "$name"
    done
    code | grep -oE 'property_get\("[^"]+"' | sed -E 's/property_get\("//; s/"$//'
  } | sort -u
)

# Every item used has a row that names it in backticks in its first column.
for item in $used; do
  grep -qF "\`$item\`" <<< "$first_column" || complain "$page's table has no row for \`$item\` (used in src/)"
done

# Every socket, group, ioctl and property that the table names is used.
for item in $(grep -oE '`[A-Za-z][A-Za-z0-9_.]*`' <<< "$first_column" | tr -d '`' | sort -u); do
  case "$item" in
  AF_* | NETLINK_* | RTMGRP_* | wifi.*) ;;
  *) [ -n "$(value_of "$item")" ] || continue ;; # other words: not of the kinds checked
  esac
  grep -qx "$item" <<< "$used" || complain "$page's table names \`$item\`, which src/ does not use"
done

# Each ioctl's number as its row gives it (the first 0x.... after the name)
# against the headers' value.
for item in $used; do
  value=$(value_of "$item")
  [ -n "$value" ] || continue
  number=$(grep -F "\`$item\`" <<< "$table" | head -n 1 | grep -oE '0x[0-9A-Fa-f]{4}' | head -n 1 || true)
  if [ -z "$number" ] || (( number != value )); then
    complain "$page gives \`$item\` as ${number:-no number}; the headers define $value"
  fi
done

if [ "$fail" = 0 ]; then
  echo "host_needs_check: the table names what src/ uses: $(echo $used)"
fi
exit "$fail"
