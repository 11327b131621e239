#!/usr/bin/python3
"""Compiles every source of this folder's Soong modules (the library, its
cc_test, the stand-in) as an Android platform tree's Soong compiles them
for an arm64 vendor module: Soong's device flags (tests/soong_build.py), the
module's own, -Werror, against the tree's libc++ (external/libcxx) and
bionic's headers instead of the host's. Nothing is linked: the tree's
libraries are not built here.

  platform_tree_build.py [-j JOBS] PLATFORM_TREE OUT_DIR COMPILER...

PLATFORM_TREE has external/libcxx, bionic and external/libnl as a tree has
them. liblog's and libcutils' headers are the tree's where it has
system/logging/liblog and system/core/libcutils, else the stand-ins' of
platform/; GoogleTest's are the tree's external/googletest, else Debian's
(/usr/src/googletest), and libc++abi's cxxabi.h the tree's
external/libcxxabi, else Debian's (a libc++abi-N-dev). Every source is
compiled with each COMPILER (clang++-14, clang++-19), JOBS at a time; the
sources that do not compile are named at the end, with the first one's
command.
"""
import argparse
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from soong_build import compile_command, read_modules, with_defaults

SRC = Path(__file__).resolve().parent.parent
# Where Debian's libc++abi-N-dev puts cxxabi.h, newest first.
DEBIAN_CXXABI_H = sorted(Path("/usr/lib").glob("llvm-*/include/c++/v1/cxxabi.h"),
                         key=lambda p: int(p.parts[3].split("-")[1]), reverse=True)

# Soong's arm64 device flags beside the global ones: the target
# (cc/compiler.go: the triple and, for a module without min_sdk_version, the
# future API level 10000), the architecture (cc/config/arm64_device.go:
# arm64Cflags, armv8-a), a vendor module's macros (cc/compiler.go).
ARM64_VENDOR_CFLAGS = [
    "--target=aarch64-linux-android10000", "-march=armv8-a", "-Werror=implicit-function-declaration",
    "-D__ANDROID_VNDK__", "-D__ANDROID_VENDOR__", "-DANDROID_STRICT",
]


def first_dir(*candidates):
    for c in candidates:
        if c.is_dir():
            return c
    raise SystemExit(f"none of {', '.join(map(str, candidates))} is a folder")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("ptree", type=Path)
    ap.add_argument("out", type=Path)
    ap.add_argument("compilers", nargs="+")
    ap.add_argument("-j", "--jobs", type=int, default=os.cpu_count())
    a = ap.parse_args()
    t = a.ptree.resolve()
    for need in ("external/libcxx/include", "bionic/libc/include", "bionic/libc/kernel/uapi", "external/libnl/include"):
        if not (t / need).is_dir():
            raise SystemExit(f"{t}: no {need}: not a platform tree (external/libcxx, bionic, external/libnl)")

    # What the libraries outside this folder export (their Android.bp's
    # export_include_dirs), and libc++ and libc as Soong adds them: libc++'s
    # and libc++abi's include/ (cc/stl.go), bionic's libc headers with
    # the kernel's for arm64 (bionic/libc/Android.bp: libc_headers,
    # libc_uapi_headers).
    exported = {
        "liblog": first_dir(t / "system/logging/liblog/include", SRC / "platform/android_log/include"),
        "libcutils": first_dir(t / "system/core/libcutils/include", SRC / "platform/properties/include"),
        "libnl": t / "external/libnl/include",
    }
    gtest = first_dir(t / "external/googletest/googletest/include", Path("/usr/src/googletest/googletest/include"))
    libc = t / "bionic/libc"
    system = ["-nostdinc++", "-nostdlibinc", "-isystem", str(t / "external/libcxx/include")]
    abi = t / "external/libcxxabi/include"
    if not abi.is_dir():
        # Of libc++abi's headers only cxxabi.h is read (by GoogleTest): a
        # tree without external/libcxxabi is given Debian's.
        if not DEBIAN_CXXABI_H:
            raise SystemExit(f"{t}: no external/libcxxabi, and no Debian libc++abi-N-dev installed for cxxabi.h")
        abi = a.out / "libcxxabi-include"
        abi.mkdir(parents=True, exist_ok=True)
        for h in ("cxxabi.h", "__cxxabi_config.h"):
            (abi / h).unlink(missing_ok=True)
            (abi / h).symlink_to(DEBIAN_CXXABI_H[0].parent / h)
    system += ["-isystem", str(abi)]
    for d in ("include", "kernel/uapi", "kernel/uapi/asm-arm64", "kernel/android/scsi", "kernel/android/uapi"):
        system += ["-isystem", str(libc / d)]
    print(f"{t}: libc++ {t / 'external/libcxx'}, cxxabi.h {abi}, bionic {libc}, libnl {exported['libnl']}, "
          f"liblog {exported['liblog']}, libcutils {exported['libcutils']}, GoogleTest {gtest}")

    # Every module of this folder, the stand-in's namespace as exported.
    modules = read_modules([SRC], ["platform/korvi_os_api/shared"])
    jobs = []
    for name, (kind, raw, mdir) in sorted(modules.items()):
        if not kind.startswith("cc_") or kind == "cc_defaults":
            continue
        props = with_defaults(modules, raw)
        if not props.get("srcs"):
            continue
        includes = [f"-I{mdir / d}" for d in props.get("local_include_dirs", [])]
        for h in props.get("header_libs", []):
            includes += [f"-I{modules[h][2] / d}" for d in modules[h][1].get("export_include_dirs", [])]
        for dep in props.get("shared_libs", []) + props.get("static_libs", []):
            if dep in modules:
                dprops, ddir = with_defaults(modules, modules[dep][1]), modules[dep][2]
                includes += [f"-I{ddir / d}" for d in dprops.get("export_include_dirs", [])]
                for h in dprops.get("export_header_lib_headers", []):
                    includes += [f"-I{modules[h][2] / d}" for d in modules[h][1].get("export_include_dirs", [])]
            else:
                includes.append(f"-I{exported[dep]}")
        flags = list(ARM64_VENDOR_CFLAGS)
        if kind == "cc_test":
            # Soong's gtest for a device test (cc/test.go).
            includes.append(f"-I{gtest}")
            flags += ["-DGTEST_HAS_STD_STRING", "-DGTEST_OS_LINUX_ANDROID"]
        props = {**props, "cflags": flags + props.get("cflags", []) + (["-Werror"] if "-Werror" not in props.get("cflags", []) else [])}
        for compiler in a.compilers:
            out = a.out / compiler / name
            out.mkdir(parents=True, exist_ok=True)
            for src in props["srcs"]:
                path = mdir / src
                cc = compiler.replace("clang++", "clang") if path.suffix == ".c" else compiler
                cmd = compile_command(cc, path, props, includes, system) + ["-o", str(out / (Path(src).name + ".o"))]
                jobs.append((f"{name}: {src} with {compiler}", cmd))

    def run(job):
        r = subprocess.run(job[1], capture_output=True, text=True)
        return job, r

    failed = []
    with ThreadPoolExecutor(a.jobs) as pool:
        for job, r in pool.map(run, jobs):
            sys.stderr.write(r.stderr)
            if r.returncode != 0:
                failed.append(job)
    modules_built = sorted({what.split(":")[0] for what, _ in jobs})
    print(f"{t}: {len(jobs)} compiles ({', '.join(modules_built)}; with {', '.join(a.compilers)}), "
          f"every one with -Werror: {len(jobs) - len(failed)} compiled")
    if failed:
        print(f"{t}: {len(failed)} did not compile:\n  " + "\n  ".join(what for what, _ in failed), file=sys.stderr)
        print(f"{failed[0][0]}: " + " ".join(failed[0][1]), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
