# cmake -DSOURCE=... -DSYSROOT=... -DSPECS=... -DWORK=... -P build_without_pkgconfig.cmake
# Copies SYSROOT (as links) into WORK without a single .pc file, configures
# and builds the static device build against it, and checks that the program
# came out as one static ARM executable found through CMake's own modules.
# SPECS is the specs file of the sysroot's C library (musl).
foreach(variable SOURCE SYSROOT SPECS WORK)
  if(NOT ${variable})
    message(FATAL_ERROR "usage: cmake -DSOURCE=TREE -DSYSROOT=DIR -DSPECS=FILE -DWORK=DIR -P ${CMAKE_SCRIPT_MODE_FILE}")
  endif()
endforeach()
if(NOT EXISTS "${SYSROOT}/usr/include/SDL/SDL.h")
  message(FATAL_ERROR "${SYSROOT} has no SDL: run make device")
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed:\n${output}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
run(cp -al "${SYSROOT}" "${WORK}/sysroot")
file(GLOB_RECURSE pc_files "${WORK}/sysroot/*.pc")
list(LENGTH pc_files removed)
if(removed EQUAL 0)
  message(FATAL_ERROR "the copy of ${SYSROOT} had no .pc file to remove")
endif()
file(REMOVE ${pc_files})

run(${CMAKE_COMMAND} -S "${SOURCE}" -B "${WORK}/build" -DCMAKE_TOOLCHAIN_FILE=${SOURCE}/device/arm-linux-gnueabi.cmake
    -DSPLASH_SYSROOT=${WORK}/sysroot -DSPLASH_LIBC_SPECS=${SPECS} -DSPLASH_STATIC=ON
    -DSPLASH_WERROR=ON)
if(NOT output MATCHES "through FindSDL and FindSDL_image")
  message(FATAL_ERROR "SDL was not found through CMake's modules:\n${output}")
endif()
run(${CMAKE_COMMAND} --build "${WORK}/build")
run(readelf -l -h "${WORK}/build/splash")
if(NOT output MATCHES "Machine: +ARM" OR NOT output MATCHES "soft-float" OR output MATCHES "INTERP|DYNAMIC")
  message(FATAL_ERROR "${WORK}/build/splash is not a static ARM soft-float executable:\n${output}")
endif()
message(STATUS "built ${WORK}/build/splash without ${removed} .pc files: static, ARM, soft-float")
file(REMOVE_RECURSE "${WORK}")
