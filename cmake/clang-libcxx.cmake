# The host build with Android's toolchain: clang, libc++ and lld (Debian's
# clang-N, libc++-N-dev, libc++abi-N-dev, lld-N; N is NORWIX_CLANG_VERSION,
# 14 unless given):
#
#   cmake -S . -B build-clang --toolchain cmake/clang-libcxx.cmake [-DNORWIX_CLANG_VERSION=19]
#
# Debian installs one libc++-N-dev at a time (each conflicts with the
# others): NORWIX_LIBCXX_ROOT names a folder where that version's libc++,
# libc++abi and libunwind packages are unpacked (dpkg-deb -x) instead, and
# the programs are linked to find them there.
#
# Every C++ program of the build is linked with libc++, so GoogleTest is
# compiled from its sources (/usr/src/googletest, libgtest-dev) rather than
# taken from Debian's libgtest.a, which is built for libstdc++.
set(NORWIX_CLANG_VERSION 14 CACHE STRING "The version of Debian's clang, lld and libc++")
set(NORWIX_LIBCXX_ROOT "" CACHE PATH "Where that version's libc++ packages are unpacked, if not installed")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NORWIX_CLANG_VERSION NORWIX_LIBCXX_ROOT)
set(CMAKE_C_COMPILER clang-${NORWIX_CLANG_VERSION})
set(CMAKE_CXX_COMPILER clang++-${NORWIX_CLANG_VERSION})
# DWARF 4: Debian 12's valgrind cannot read clang 14's DWARF 5 (its string
# offsets), and the valgrind test runs in this build too.
set(CMAKE_C_FLAGS_INIT "-gdwarf-4")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld")
endforeach()
if(NORWIX_LIBCXX_ROOT)
  set(libcxx ${NORWIX_LIBCXX_ROOT}/usr/lib/llvm-${NORWIX_CLANG_VERSION})
  set(CMAKE_CXX_FLAGS_INIT "-nostdinc++ -isystem ${libcxx}/include/c++/v1 -gdwarf-4")
  foreach(kind EXE SHARED MODULE)
    string(APPEND CMAKE_${kind}_LINKER_FLAGS_INIT " -stdlib=libc++ -L${libcxx}/lib")
  endforeach()
  # The programs find it with an old-style run path (DT_RPATH), which the
  # loader also follows for libc++'s own libc++abi and libunwind; the
  # libraries, which are installed, get none.
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-rpath,${libcxx}/lib -Wl,--disable-new-dtags")
else()
  set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++ -gdwarf-4")
endif()
set(NORWIX_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's sources, built with the project")
