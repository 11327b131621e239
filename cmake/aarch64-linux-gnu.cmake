# Cross build for arm64 (the devices' arm64-v8a) with Debian's cross
# toolchain and the arm64 packages of a multiarch host:
#
#   dpkg --add-architecture arm64 && apt-get update
#   apt-get install g++-aarch64-linux-gnu qemu-user-static libstdc++6:arm64 \
#     libnl-3-dev:arm64 libnl-genl-3-dev:arm64 libgtest-dev:arm64
#   cmake -S . -B build-arm64 --toolchain cmake/aarch64-linux-gnu.cmake
#
# The tests run under qemu-user (qemu-aarch64-static): ctest and the test
# discovery start every test program through it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Debian's arm64 libraries live beside the host's, under the multiarch
# folders (/usr/lib/aarch64-linux-gnu): searched first by find_package and
# find_library, and the only ones pkg-config reads.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
find_program(NORWIX_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(NORWIX_QEMU_AARCH64)
  # The programs run with the arm64 packages' loader and libraries
  # (libc6:arm64, libstdc++6:arm64), not the cross toolchain's copies in
  # /usr/aarch64-linux-gnu: a loader of one build with the C library of the
  # other hangs threaded programs.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NORWIX_QEMU_AARCH64})
endif()
