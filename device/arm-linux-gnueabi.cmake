# Cross build for the handheld: Linux on ARM, EABI, software floating point.
#
#   cmake -S . -B build/device -DCMAKE_TOOLCHAIN_FILE=device/arm-linux-gnueabi.cmake \
#         -DSPLASH_SYSROOT=/path/to/sysroot [-DSPLASH_TOOLCHAIN_PREFIX=arm-linux-gnueabi-]
#
# By default: Debian's arm-linux-gnueabi cross compiler and a sysroot made by
# device/sysroot from Debian's armel packages. The device's own toolchain and
# libraries go in through the same two settings.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(SPLASH_TOOLCHAIN_PREFIX "arm-linux-gnueabi-" CACHE STRING
    "Prefix of the cross tools, a path or a name on PATH (…gcc, …g++)")
set(SPLASH_SYSROOT "" CACHE PATH "Root of the target's headers and libraries")
set(SPLASH_LIBRARY_ARCHITECTURE "arm-linux-gnueabi" CACHE STRING
    "Multiarch folder of the sysroot's libraries; empty for a sysroot without one")

# A C library other than the one the compiler was built for (musl, from
# device/musl-sysroot) comes with a specs file; it is static only.
set(SPLASH_LIBC_SPECS "" CACHE FILEPATH "The specs file of the sysroot's C library, if the compiler needs one")

# The processor, where it is not the compiler's default (armel's ARMv5TE):
# make device builds for every core since ARMv4T.
set(SPLASH_TARGET_FLAGS "" CACHE STRING "Compiler flags for the target's processor, for instance -march=armv4t -marm")

# Compiler checks run in projects of their own; hand them the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES
     SPLASH_TOOLCHAIN_PREFIX SPLASH_SYSROOT SPLASH_LIBRARY_ARCHITECTURE SPLASH_LIBC_SPECS SPLASH_TARGET_FLAGS)

if(NOT SPLASH_SYSROOT)
  message(FATAL_ERROR "Set SPLASH_SYSROOT to the target's root (device/sysroot makes one from Debian's armel packages)")
endif()

set(CMAKE_C_COMPILER "${SPLASH_TOOLCHAIN_PREFIX}gcc")
set(CMAKE_CXX_COMPILER "${SPLASH_TOOLCHAIN_PREFIX}g++")
set(CMAKE_SYSROOT "${SPLASH_SYSROOT}")
set(CMAKE_LIBRARY_ARCHITECTURE "${SPLASH_LIBRARY_ARCHITECTURE}")
set(CMAKE_FIND_ROOT_PATH "${SPLASH_SYSROOT}")
# Set, not appended: CMake reads this file more than once.
set(CMAKE_C_FLAGS_INIT "${SPLASH_TARGET_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${SPLASH_TARGET_FLAGS}")
if(SPLASH_LIBC_SPECS)
  string(APPEND CMAKE_C_FLAGS_INIT " -specs=${SPLASH_LIBC_SPECS}")
  string(APPEND CMAKE_CXX_FLAGS_INIT " -specs=${SPLASH_LIBC_SPECS}")
  # Only static links work, and the program's own asks for one.
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
endif()

# Tools from the build machine; headers, libraries and packages from the target.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config answers for the target, with its paths inside the sysroot.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${SPLASH_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${SPLASH_SYSROOT}/usr/lib/${SPLASH_LIBRARY_ARCHITECTURE}/pkgconfig:${SPLASH_SYSROOT}/usr/lib/pkgconfig:${SPLASH_SYSROOT}/usr/share/pkgconfig")
