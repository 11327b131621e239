# The arm64 cross build (aarch64-linux-gnu.cmake) with Android's toolchain,
# as cmake/clang-libcxx.cmake builds for the host: clang, libc++ and lld.
# It needs arm64's libc++ (libc++-14-dev:arm64, libc++abi-14-dev:arm64),
# which Debian 12 cannot install beside the host's: both architectures'
# packages ship /usr/lib/llvm-14/lib/libc++.so.1.0, and dpkg refuses the
# second.
include(${CMAKE_CURRENT_LIST_DIR}/aarch64-linux-gnu.cmake)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld")
endforeach()
set(NORWIX_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's sources, built with the project")
