# Installation: `cmake --install build [--prefix DIR] [--component NAME]`.
#
# Components:
#   runtime      libnorwix.so.1 and its version file
#   development  the headers (include/norwix/), libnorwix.so, the CMake
#                package (find_package(norwix) gives norwix::norwix) and
#                norwix.pc (pkg-config)
#   tools        the command-line tool norwix
#   platform     the stand-ins of the device's liblog, libcutils and
#                libkorvi_os_api with their headers; a device brings its
#                own, so a device build leaves this component out
#
# The stand-ins carry the device's own names (liblog.so, <android/log.h>),
# which a prefix may also hold from the real libraries (Debian's
# android-liblog-dev). So they go where only libnorwix looks: lib/norwix/
# (libnorwix's run path) and include/norwix/platform/, never lib/ or the top
# of include/.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(NORWIX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/norwix)
set(NORWIX_STANDIN_LIBDIR ${CMAKE_INSTALL_LIBDIR}/norwix)

# The library finds the stand-ins in its folder norwix/ when they are
# installed, else the device's platform libraries on the system's path; so
# does the linker when a consumer links it.
set_target_properties(norwix PROPERTIES INSTALL_RPATH "$ORIGIN/norwix")
# The build tree has the same layout (src/norwix is the stand-ins' folder),
# so the library is built with that run path as it stays. A build-tree run
# path that the install edits would end in an empty entry (CMake's room for
# the edit), which the loader reads as the current directory. Programs of
# the build tree that load AOSP's liblog from its own folder link it
# themselves, and the library's import is served by theirs.
set_target_properties(norwix PROPERTIES BUILD_WITH_INSTALL_RPATH ON)
file(CREATE_LINK ../platform ${PROJECT_BINARY_DIR}/src/norwix SYMBOLIC)

install(TARGETS norwix
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
install(FILES
    ${PROJECT_SOURCE_DIR}/include/norwix.h
    ${PROJECT_SOURCE_DIR}/include/norwix_export.h
    ${PROJECT_SOURCE_DIR}/include/nl80211_scan.h
    ${PROJECT_SOURCE_DIR}/include/wipsFuncs.h
    ${PROJECT_SOURCE_DIR}/include/bridge_log.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/norwix COMPONENT development)

# The package's imported target is written here rather than exported:
# libnorwix links the platform libraries privately, and a consumer needs
# their files at link time (the library's DT_NEEDED, found through its
# run path), never their targets, which a device build does not install.
set(NORWIX_LIBRARY_FILE libnorwix.so.${PROJECT_VERSION})
set(NORWIX_LIBRARY_SONAME libnorwix.so.${PROJECT_VERSION_MAJOR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/norwixConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/norwixConfig.cmake INSTALL_DESTINATION ${NORWIX_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/norwixConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/norwixConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/norwixConfigVersion.cmake
  DESTINATION ${NORWIX_CMAKE_DIR} COMPONENT development)

# norwix.pc names its prefix relative to its own place, so the tree can be
# installed with --prefix anywhere.
file(RELATIVE_PATH NORWIX_PC_TO_PREFIX
  ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" NORWIX_PC_TO_PREFIX "${NORWIX_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/norwix.pc.in ${CMAKE_CURRENT_BINARY_DIR}/norwix.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/norwix.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

if(TARGET norwix-cli)
  # A static tool has no run path; the other one finds libnorwix in lib/
  # and the stand-ins it sets in lib/norwix/.
  if(NOT NORWIX_TOOL_IS_STATIC)
    set_target_properties(norwix-cli PROPERTIES
      INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR};$ORIGIN/../${NORWIX_STANDIN_LIBDIR}")
  endif()
  install(TARGETS norwix-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()

set(norwix_standins cutils korvi_os_api)
if(NOT NORWIX_ANDROID_LIBLOG)
  list(PREPEND norwix_standins log)
endif()
install(TARGETS ${norwix_standins}
  LIBRARY DESTINATION ${NORWIX_STANDIN_LIBDIR} COMPONENT platform)
install(DIRECTORY
    ${PROJECT_SOURCE_DIR}/platform/android_log/include/
    ${PROJECT_SOURCE_DIR}/platform/properties/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/norwix/platform COMPONENT platform)
# The host OS-API's declarations are the library's own view of the host's
# library, not its interface: only with the stand-in that provides them.
install(FILES ${PROJECT_SOURCE_DIR}/platform/korvi_os_api/korvi_standin.h ${PROJECT_SOURCE_DIR}/host_api/korvi_os_api.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/norwix/platform COMPONENT platform)
