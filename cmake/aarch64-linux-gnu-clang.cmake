# The arm64 cross build (aarch64-linux-gnu.cmake) with Android's toolchain,
# as cmake/clang-libcxx.cmake builds for the host: clang and lld, with
# libc++ (libc++-14-dev:arm64, libc++abi-14-dev:arm64).
#
# Debian 12 cannot install arm64's libc++ beside the host's: both
# architectures' packages ship /usr/lib/llvm-14/lib/libc++.so.1.0, and dpkg
# refuses the second. There -DNORWIX_CXX_LIBRARY=libstdc++ builds with GCC's
# arm64 C++ library (libstdc++6:arm64, which the GCC cross build has too).
include(${CMAKE_CURRENT_LIST_DIR}/aarch64-linux-gnu.cmake)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)
set(NORWIX_CXX_LIBRARY libc++ CACHE STRING "The C++ library of the arm64 clang build: libc++ or libstdc++")
if(NORWIX_CXX_LIBRARY STREQUAL "libc++")
  set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++")
endif()
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld")
endforeach()
# GoogleTest built with the project, for the C++ library in use.
set(NORWIX_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's sources, built with the project")
