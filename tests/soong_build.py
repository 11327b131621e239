#!/usr/bin/python3
"""Builds one cc_library_shared of Android.bp as Soong would build it for a
64-bit device, as far as a Linux host can: the module's properties with its
defaults and header libraries, Soong's own compiler and linker flags for
device modules, its SONAME (the module's name and ".so"), its stl, its
version script, its ldflags and its sanitize block, with clang and lld.
Soong's checks of cflags and ldflags are made too. Android.bp files are
read with mini-soong's parser.

  soong_build.py TREE MODULE OUT_DIR --lib NAME=FILE... --headers NAME=DIR...

--lib gives the file that stands for a shared_libs module (a linker script
may bring several), --headers the include directory it exports. The
library is written to OUT_DIR/MODULE.so; every property that cannot be
built here is named on stdout.
"""
import argparse
import os
import subprocess
import sys
from pathlib import Path

from mini_soong.model import Module
from mini_soong.parser import soong

CXX = "clang++-14"
CC = "clang-14"
LIBCXX = Path("/usr/lib/llvm-14")

# Soong's flags for every device module (cc/config/global.go: common and
# device cflags, device cppflags; the rest are warnings), the ones that
# change the code or what it links.
GLOBAL_CFLAGS = [
    "-DANDROID", "-DNDEBUG", "-UDEBUG", "-fno-exceptions", "-O2", "-g", "-fno-strict-aliasing",
    "-faddrsig", "-fcommon", "-ffp-contract=off", "-ffunction-sections", "-fdata-sections",
    "-fno-short-enums", "-funwind-tables", "-fstack-protector-strong", "-D_FORTIFY_SOURCE=2",
    "-Wa,--noexecstack", "-fPIC", "-ftrivial-auto-var-init=zero",
    "-enable-trivial-auto-var-init-zero-knowing-it-will-be-removed-from-clang",
    "-Werror=return-type", "-Werror=format-security", "-Werror=int-conversion",
]
GLOBAL_CPPFLAGS = ["-fvisibility-inlines-hidden", "-fno-rtti"]
C_STD = "gnu11"
# Device ldflags (deviceGlobalLdflags, lld's), and the shared library's
# own: every symbol resolved at link time.
GLOBAL_LDFLAGS = [
    "-fuse-ld=lld", "-Wl,--icf=safe", "-Wl,-z,noexecstack", "-Wl,-z,relro", "-Wl,-z,now",
    "-Wl,--build-id=md5", "-Wl,--fatal-warnings", "-Wl,--no-undefined-version", "-Wl,--no-undefined",
    "-Wl,--exclude-libs,libgcc.a", "-Wl,--exclude-libs,libunwind.a",
    # The unwinder is linked statically on a device (libgcc_stripped or
    # libunwind_llvm), never as a shared library.
    "-static-libgcc",
]
# Properties that decide nothing a host build can show.
NOT_BUILT = {
    "vendor": "installs into the vendor partition and links against the VNDK",
    "test_suites": "names the test suites",
}
LIST_PROPS = ("srcs", "cflags", "cppflags", "conlyflags", "ldflags", "local_include_dirs", "header_libs",
              "shared_libs", "static_libs", "export_header_lib_headers")


def read_modules(tree: Path):
    """Every module of the tree's Android.bp files: name -> (type, properties, directory)."""
    modules = {}
    found = []
    # Build trees and hidden folders are not walked: they hold no module,
    # and a test bed's runs come and go in them while the walk goes on.
    for d, subdirs, files in os.walk(tree):
        subdirs[:] = sorted(s for s in subdirs if not (s.startswith(".") or s.startswith("build")))
        if "Android.bp" in files:
            found.append(Path(d) / "Android.bp")
    for bp in sorted(found):
        for r in soong.parseString(bp.read_text()):
            if isinstance(r, Module) and "name" in r.arguments:
                modules[r.arguments["name"]] = (r.name, r.arguments, bp.parent)
    return modules


def with_defaults(modules, props):
    """The properties with those of their defaults, as Soong merges them:
    lists appended after the defaults', other values kept from the module."""
    merged = {}
    for d in props.get("defaults", []):
        for k, v in with_defaults(modules, modules[d][1]).items():
            merged[k] = merged.get(k, []) + v if k in LIST_PROPS else v
    for k, v in props.items():
        if k in LIST_PROPS:
            merged[k] = merged.get(k, []) + v
        elif isinstance(v, dict) and isinstance(merged.get(k), dict):
            merged[k] = {**merged[k], **v}
        else:
            merged[k] = v
    return merged


def check_flags(name, props):
    """Soong's checks of user flags (cc/check.go)."""
    errors = []
    for prop in ("cflags", "cppflags", "conlyflags"):
        for f in props.get(prop, []):
            if not f.startswith("-") or f.startswith("-I") or f.startswith("-isystem") or f == "-w" or " " in f:
                errors.append(f"{name}: {prop}: bad flag '{f}'")
    for f in props.get("ldflags", []):
        if (not f.startswith("-") or f.startswith("-l") or f.startswith("-L")
                or f.startswith("-Wl,--version-script") or " " in f):
            errors.append(f"{name}: ldflags: bad flag '{f}'")
    return errors


def stl_flags(stl):
    """Compile and link flags of an stl value on a host toolchain (cc/stl.go:
    -nostdinc++ and -nostdlib++, then libc++ as a shared or static library)."""
    headers = ["-nostdinc++", "-isystem", str(LIBCXX / "include/c++/v1")]
    if stl in ("", "system", "libc++", "c++_shared"):
        return headers, ["-nostdlib++", "-L" + str(LIBCXX / "lib"), "-lc++"]
    if stl in ("libc++_static", "c++_static"):
        return headers, ["-nostdlib++", str(LIBCXX / "lib/libc++.a"), str(LIBCXX / "lib/libc++abi.a")]
    if stl == "none":
        return ["-nostdinc++"], ["-nostdlib++"]
    raise SystemExit(f"stl: '{stl}' is not a supported STL")


def sanitize_flags(sanitize):
    flags, left = [], []
    for k, v in sanitize.items():
        if k == "integer_overflow" and v:
            # Soong's device build traps (no runtime) for these two checks.
            flags += ["-fsanitize=signed-integer-overflow,unsigned-integer-overflow", "-fsanitize-trap=all"]
        elif v:
            left.append(f"sanitize.{k}")
    return flags, left


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tree", type=Path)
    ap.add_argument("module")
    ap.add_argument("out", type=Path)
    ap.add_argument("--lib", action="append", default=[])
    ap.add_argument("--headers", action="append", default=[])
    a = ap.parse_args()
    libs = dict(x.split("=", 1) for x in a.lib)
    lib_headers = dict(x.split("=", 1) for x in a.headers)

    modules = read_modules(a.tree)
    kind, raw, mdir = modules[a.module]
    if kind != "cc_library_shared":
        raise SystemExit(f"{a.module} is a {kind}, not a cc_library_shared")
    props = with_defaults(modules, raw)
    errors = check_flags(a.module, props)
    if errors:
        raise SystemExit("\n".join(errors))

    not_built = [f"{k} ({why})" for k, why in NOT_BUILT.items() if k in props]
    if props.get("compile_multilib", "both") not in ("64", "first", "both"):
        raise SystemExit(f"compile_multilib: {props['compile_multilib']} builds no 64-bit variant")

    includes = [f"-I{mdir / d}" for d in props.get("local_include_dirs", [])]
    for h in props.get("header_libs", []):
        hkind, hprops, hdir = modules[h]
        includes += [f"-I{hdir / d}" for d in hprops.get("export_include_dirs", [])]
    for s in props.get("shared_libs", []):
        if s in modules:
            sprops, sdir = with_defaults(modules, modules[s][1]), modules[s][2]
            includes += [f"-I{sdir / d}" for d in sprops.get("export_include_dirs", [])]
            for h in sprops.get("export_header_lib_headers", []):
                includes += [f"-I{modules[h][2] / d}" for d in modules[h][1].get("export_include_dirs", [])]
        elif s in lib_headers:
            includes += [f"-I{d}" for d in lib_headers[s].split(":")]
        if s not in libs:
            raise SystemExit(f"shared_libs: no file given for {s} (--lib {s}=FILE)")

    stl_c, stl_ld = stl_flags(props.get("stl", ""))
    san, left = sanitize_flags(props.get("sanitize", {}))
    not_built += left
    cpp_std = props.get("cpp_std", "gnu++17")
    cflags = GLOBAL_CFLAGS + props.get("cflags", []) + san + includes

    a.out.mkdir(parents=True, exist_ok=True)
    objects = []
    for src in props.get("srcs", []):
        path = mdir / src
        obj = a.out / (src.replace("/", "_") + ".o")
        if path.suffix == ".c":
            cmd = [CC, f"-std={C_STD}"] + cflags + props.get("conlyflags", [])
        else:
            cmd = [CXX, f"-std={cpp_std}"] + cflags + GLOBAL_CPPFLAGS + props.get("cppflags", []) + stl_c
        subprocess.run(cmd + ["-c", str(path), "-o", str(obj)], check=True)
        objects.append(str(obj))

    target = a.out / f"{a.module}.so"
    link = [CXX, "-shared", f"-Wl,-soname,{a.module}.so"] + GLOBAL_LDFLAGS + san
    if "version_script" in props:
        link.append(f"-Wl,--version-script,{mdir / props['version_script']}")
    link += props.get("ldflags", []) + objects + [libs[s] for s in props.get("shared_libs", [])] + stl_ld
    subprocess.run(link + ["-o", str(target)], check=True)
    print(f"{target.name}: built as Soong builds {a.module} (stl {props.get('stl', 'default')}, "
          f"{cpp_std}, {len(objects)} sources)")
    for n in not_built:
        print(f"{target.name}: not built here: {n}")


if __name__ == "__main__":
    sys.exit(main())
