# The host build with Android's toolchain: clang, libc++ and lld (Debian's
# clang-14, libc++-14-dev, libc++abi-14-dev, lld-14):
#
#   cmake -S . -B build-clang --toolchain cmake/clang-libcxx.cmake
#
# Every C++ program of the build is linked with libc++, so GoogleTest is
# compiled from its sources (/usr/src/googletest, libgtest-dev) rather than
# taken from Debian's libgtest.a, which is built for libstdc++.
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
# DWARF 4: Debian 12's valgrind cannot read clang 14's DWARF 5 (its string
# offsets), and the valgrind test runs in this build too.
set(CMAKE_C_FLAGS_INIT "-gdwarf-4")
set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++ -gdwarf-4")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld")
endforeach()
set(NORWIX_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's sources, built with the project")
