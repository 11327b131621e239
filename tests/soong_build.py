#!/usr/bin/python3
"""Builds one cc_library_shared of Android.bp as Soong would build it for a
64-bit device, as far as a Linux host can: the module's properties with its
defaults and header libraries, Soong's own compiler and linker flags for
device modules, its SONAME (the module's name and ".so"), its stl, its
version script, its ldflags and its sanitize block, with clang and lld.
Soong's checks of cflags and ldflags are made too. Android.bp files are
read with mini-soong's parser.

  soong_build.py TREE MODULE OUT_DIR --lib NAME=FILE... --headers NAME=DIR...
                 [--also DIR]... [--namespace PATH]... [--in-tree NAME]... [--resolve-only]

--lib gives the file that stands for a shared_libs module (a linker script
may bring several), --headers the include directory it exports. The
library is written to OUT_DIR/MODULE.so; every property that cannot be
built here is named on stdout, and the Android.bp of each shared library
that the tree defines. --also names more folders of the same tree,
--namespace a namespace the product exports (its folder below TREE or
below an --also folder), --in-tree a shared library that the tree must
define (as Soong stops at a dependency on an undefined module);
--resolve-only stops after naming the shared libraries.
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

# Soong's flags for every device module (cc/config/global.go of Android 14,
# LineageOS's lineage-21.0): what changes the code, what it links or what
# it warns of. Soong gives COMMON_CFLAGS and DEVICE_CFLAGS before the
# module's cflags and NO_OVERRIDE_CFLAGS after them (cc/compiler.go,
# cc/builder.go). A folder under vendor/ gets a few more, -fcommon and
# -Wno-* flags (ExternalCflags, NoOverrideExternalGlobalCflags;
# android/paths.go IsThirdPartyPath): left out, so that what compiles here
# compiles in any folder of a tree.
COMMON_CFLAGS = [
    "-O2", "-g", "-Wall", "-Wextra", "-Winit-self", "-Wpointer-arith", "-Wunguarded-availability",
    "-Werror=date-time", "-Werror=int-conversion", "-Werror=pragma-pack",
    "-Werror=pragma-pack-suspicious-include", "-Werror=sizeof-array-div", "-Werror=string-plus-int",
    "-Werror=unreachable-code-loop-increment", "-Wno-error=deprecated-declarations", "-Wno-c99-designator",
    "-Wno-gnu-folding-constant", "-Wno-inconsistent-missing-override", "-Wno-error=reorder-init-list",
    "-Wno-reorder-init-list", "-Wno-sign-compare", "-Wno-unused",
    "-DANDROID", "-DNDEBUG", "-UDEBUG", "-D__compiler_offsetof=__builtin_offsetof",
    "-D__ANDROID_UNAVAILABLE_SYMBOLS_ARE_WEAK__",
    "-faddrsig", "-ffp-contract=off", "-fno-exceptions", "-fno-strict-aliasing",
    "-ftrivial-auto-var-init=zero",
]
DEVICE_CFLAGS = [
    "-ffunction-sections", "-fdata-sections", "-fno-short-enums", "-funwind-tables", "-fstack-protector-strong",
    "-Wa,--noexecstack", "-D_FORTIFY_SOURCE=2", "-Wstrict-aliasing=2", "-Werror=return-type",
    "-Werror=non-virtual-dtor", "-Werror=address", "-Werror=sequence-point", "-Werror=format-security", "-fPIC",
]
NO_OVERRIDE_CFLAGS = [
    "-Werror=bool-operation", "-Werror=format-insufficient-args", "-Werror=implicit-int-float-conversion",
    "-Werror=int-in-bool-context", "-Werror=int-to-pointer-cast", "-Werror=pointer-to-int-cast",
    "-Werror=xor-used-as-pow", "-Wno-void-pointer-to-enum-cast", "-Wno-void-pointer-to-int-cast",
    "-Wno-pointer-to-int-cast", "-Werror=fortify-source", "-Wno-unused-variable", "-Wno-error=format",
    "-Wno-missing-field-initializers", "-Wno-packed-non-pod", "-Werror=address-of-temporary",
    "-Werror=incompatible-function-pointer-types", "-Werror=null-dereference", "-Werror=return-type",
    "-Wno-tautological-constant-compare", "-Wno-tautological-type-limit-compare",
    "-Wno-implicit-int-float-conversion", "-Wno-tautological-overlap-compare", "-Wno-deprecated-copy",
    "-Wno-range-loop-construct", "-Wno-zero-as-null-pointer-constant",
    "-Wno-deprecated-anon-enum-enum-conversion", "-Wno-deprecated-enum-enum-conversion",
    "-Wno-pessimizing-move", "-Wno-non-c-typedef-for-linkage", "-Wno-align-mismatch",
    "-Wno-error=unused-but-set-variable", "-Wno-error=unused-but-set-parameter",
    "-Wno-error=deprecated-builtins", "-Wno-error=deprecated",
    "-Wno-error=single-bit-bitfield-constant-conversion", "-Wno-error=enum-constexpr-conversion",
    "-Wno-deprecated-dynamic-exception-spec",
]
# CommonGlobalCppflags, DeviceGlobalCppflags, and bionic's -fno-rtti.
GLOBAL_CPPFLAGS = ["-Wimplicit-fallthrough", "-D_LIBCPP_ENABLE_THREAD_SAFETY_ANNOTATIONS", "-Wno-gnu-include-next",
                   "-fvisibility-inlines-hidden", "-fno-rtti"]
# Soong's default standards (global.go of Android 14: CStdVersion,
# CppStdVersion).
C_STD = "gnu17"
CPP_STD = "gnu++20"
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


def read_modules(roots, exported=()):
    """The modules of the Android.bp files under roots (folders of one
    tree) as a module of the tree's root namespace sees them (build/soong
    android/namespace.go): the root namespace's, then those of each
    exported namespace (PRODUCT_SOONG_NAMESPACES) in order. A folder whose
    Android.bp begins with soong_namespace is a namespace, with the folders
    below it; exported names them by their path below their root. Two
    modules of one name in one namespace stop the build, as in Soong.
    Returns name -> (type, properties, directory)."""
    by_namespace = {}
    for root in map(Path, roots):
        found = []
        # Build trees and hidden folders are not walked: they hold no module,
        # and a test bed's runs come and go in them while the walk goes on.
        for d, subdirs, files in os.walk(root):
            subdirs[:] = sorted(s for s in subdirs if not (s.startswith(".") or s.startswith("build")))
            if "Android.bp" in files:
                found.append(Path(d) / "Android.bp")
        parsed = {bp: [r for r in soong.parseString(bp.read_text()) if isinstance(r, Module)] for bp in sorted(found)}
        namespaces = [bp.parent.relative_to(root) for bp, rs in parsed.items() if rs and rs[0].name == "soong_namespace"]
        for bp, rs in parsed.items():
            rel = bp.parent.relative_to(root)
            inside = [n for n in namespaces if n == rel or n in rel.parents]
            namespace = str(max(inside, key=lambda n: len(n.parts))) if inside else "."
            modules = by_namespace.setdefault(namespace, {})
            for r in rs:
                name = r.arguments.get("name")
                if name is None:
                    continue
                if name in modules:
                    raise SystemExit(f"{bp}: module \"{name}\" already defined in namespace {namespace} "
                                     f"({modules[name][2] / 'Android.bp'})")
                modules[name] = (r.name, r.arguments, bp.parent)
    visible = dict(by_namespace.get(".", {}))
    for n in exported:
        for name, m in by_namespace.get(str(Path(n)), {}).items():
            visible.setdefault(name, m)
    return visible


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


def compiler_flags(compiler):
    """What a Debian clang needs beside the flags of an Android tree's own
    clang: clang 14 asks for zero-initialised locals to be enabled by name
    (Android 13's global.go gives it that), and knows some of Android 14's
    warnings by no name."""
    major = int(compiler.rsplit("-", 1)[1])
    if major < 16:
        return ["-enable-trivial-auto-var-init-zero-knowing-it-will-be-removed-from-clang",
                "-Wno-unknown-warning-option"]
    return []


def compile_command(compiler, path, props, includes, system_includes=()):
    """One source's compile command in Soong's order (cc/builder.go): the
    global flags, the module's include directories and cflags, the
    language's standard and flags, the system headers, and the flags a
    module cannot override."""
    san, _ = sanitize_flags(props.get("sanitize", {}))
    if path.suffix == ".c":
        lang, glob = [f"-std={props.get('c_std', C_STD)}"] + props.get("conlyflags", []), []
    else:
        lang, glob = [f"-std={props.get('cpp_std', CPP_STD)}"] + props.get("cppflags", []), GLOBAL_CPPFLAGS
    return ([compiler] + compiler_flags(compiler) + COMMON_CFLAGS + DEVICE_CFLAGS + glob + includes
            + props.get("cflags", []) + san + lang + list(system_includes) + NO_OVERRIDE_CFLAGS + ["-c", str(path)])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tree", type=Path)
    ap.add_argument("module")
    ap.add_argument("out", type=Path)
    ap.add_argument("--lib", action="append", default=[])
    ap.add_argument("--headers", action="append", default=[])
    ap.add_argument("--also", action="append", default=[])
    ap.add_argument("--namespace", action="append", default=[])
    ap.add_argument("--in-tree", action="append", default=[])
    ap.add_argument("--resolve-only", action="store_true")
    a = ap.parse_args()
    libs = dict(x.split("=", 1) for x in a.lib)
    lib_headers = dict(x.split("=", 1) for x in a.headers)

    modules = read_modules([a.tree] + a.also, a.namespace)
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
            print(f"{a.module}: shared_libs: {s} from {sdir / 'Android.bp'}")
            includes += [f"-I{sdir / d}" for d in sprops.get("export_include_dirs", [])]
            for h in sprops.get("export_header_lib_headers", []):
                includes += [f"-I{modules[h][2] / d}" for d in modules[h][1].get("export_include_dirs", [])]
        elif s in a.in_tree:
            raise SystemExit(f"{a.module}: shared_libs: {s} is defined by no module the root namespace sees")
        elif s in lib_headers:
            includes += [f"-I{d}" for d in lib_headers[s].split(":")]
        if s not in libs:
            raise SystemExit(f"shared_libs: no file given for {s} (--lib {s}=FILE)")
    if a.resolve_only:
        return 0

    stl_c, stl_ld = stl_flags(props.get("stl", ""))
    san, left = sanitize_flags(props.get("sanitize", {}))
    not_built += left
    a.out.mkdir(parents=True, exist_ok=True)
    objects = []
    for src in props.get("srcs", []):
        path = mdir / src
        obj = a.out / (src.replace("/", "_") + ".o")
        system = [] if path.suffix == ".c" else stl_c
        subprocess.run(compile_command(CC if path.suffix == ".c" else CXX, path, props, includes, system)
                       + ["-o", str(obj)], check=True)
        objects.append(str(obj))

    target = a.out / f"{a.module}.so"
    link = [CXX, "-shared", f"-Wl,-soname,{a.module}.so"] + GLOBAL_LDFLAGS + san
    if "version_script" in props:
        link.append(f"-Wl,--version-script,{mdir / props['version_script']}")
    link += props.get("ldflags", []) + objects + [libs[s] for s in props.get("shared_libs", [])] + stl_ld
    subprocess.run(link + ["-o", str(target)], check=True)
    print(f"{target.name}: built as Soong builds {a.module} (stl {props.get('stl', 'default')}, "
          f"{props.get('cpp_std', CPP_STD)}, {len(objects)} sources)")
    for n in not_built:
        print(f"{target.name}: not built here: {n}")


if __name__ == "__main__":
    sys.exit(main())
