# Cross builds for a Debian ARM target (scripts/cross.sh configures them):
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/cross-toolchain.cmake
#         -DZEL_CROSS_TRIPLET=aarch64-linux-gnu -DZEL_SYSROOT=build/sysroot-arm64 ...
#
# The compilers are Debian's cross compilers (crossbuild-essential-<arch>); the target's
# libraries, headers, CMake and pkg-config files come from the sysroot only. Programs the build
# itself runs (protoc, its gRPC plugin, pkg-config) are the host's. Target programs the build or
# ctest runs (the unit file generator, test discovery, the tests) run under qemu's user-mode
# emulator with the sysroot as their root for the dynamic loader and libraries.
set(ZEL_CROSS_TRIPLET "" CACHE STRING "GNU triplet of the target, such as aarch64-linux-gnu")
set(ZEL_SYSROOT "" CACHE PATH "The target's libraries and headers (scripts/cross.sh makes it)")
if(NOT ZEL_CROSS_TRIPLET OR NOT IS_DIRECTORY "${ZEL_SYSROOT}")
  message(FATAL_ERROR "cross-toolchain.cmake needs -DZEL_CROSS_TRIPLET=<triplet> and "
                      "-DZEL_SYSROOT=<folder> (scripts/cross.sh makes the sysroot)")
endif()
# The compiler checks of project() configure small projects of their own with this file.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZEL_CROSS_TRIPLET ZEL_SYSROOT)

string(REGEX MATCH "^[^-]+" processor "${ZEL_CROSS_TRIPLET}")
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${processor})
set(CMAKE_LIBRARY_ARCHITECTURE ${ZEL_CROSS_TRIPLET})
set(CMAKE_C_COMPILER ${ZEL_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ZEL_CROSS_TRIPLET}-g++)

set(CMAKE_SYSROOT ${ZEL_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the target's .pc files and puts the sysroot before their paths.
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${ZEL_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR} "${ZEL_SYSROOT}/usr/lib/${ZEL_CROSS_TRIPLET}/pkgconfig:${ZEL_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# gRPC's package configuration from the sysroot, with the host's code generator (cross-grpc/).
set(gRPC_DIR ${CMAKE_CURRENT_LIST_DIR}/cross-grpc CACHE PATH "gRPC's CMake package configuration")

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-${processor}-static -L ${ZEL_SYSROOT})
