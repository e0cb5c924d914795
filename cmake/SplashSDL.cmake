# SDL 1.2 and SDL_image 1.2 for the program, as the interface target
# splash_sdl.
#
# Found through pkg-config where their .pc files are, otherwise through CMake's
# FindSDL and FindSDL_image: the SDKs of SDL 1.2's time often lack .pc files,
# and SDL_image had none before 1.2.10.
#
# With SPLASH_STATIC the program is linked with -static against the static
# libraries, the way a device SDK ships its SDL port. A static SDL_image also
# needs its decoders' libraries, which neither its .pc file nor FindSDL_image
# names: SPLASH_IMAGE_LIBRARIES lists them in link order, and those of them
# that the sysroot has are linked.

option(SPLASH_STATIC "Link the program statically against the sysroot's static SDL, SDL_image and decoders" OFF)
set(SPLASH_IMAGE_LIBRARIES "tiff;webp;Lerc;jbig;zstd;lzma;deflate;jpeg;png16;png;z;m" CACHE STRING
    "Libraries a static SDL_image needs, in link order; those missing from the sysroot are skipped")

if(SPLASH_STATIC)
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
endif()

add_library(splash_sdl INTERFACE)

find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(SDL12 QUIET IMPORTED_TARGET sdl SDL_image)
endif()

if(SDL12_FOUND AND NOT SPLASH_STATIC)
  target_link_libraries(splash_sdl INTERFACE PkgConfig::SDL12)
  set(splash_sdl_found_by "pkg-config")
elseif(SDL12_FOUND)
  target_include_directories(splash_sdl SYSTEM INTERFACE ${SDL12_STATIC_INCLUDE_DIRS})
  target_compile_options(splash_sdl INTERFACE ${SDL12_STATIC_CFLAGS_OTHER})
  # As files rather than -l names, so that a rebuilt port relinks the program.
  list(REMOVE_DUPLICATES SDL12_STATIC_LIBRARIES)
  foreach(name IN LISTS SDL12_STATIC_LIBRARIES)
    find_library(SPLASH_SDL_LIBRARY_${name} NAMES ${name} HINTS ${SDL12_STATIC_LIBRARY_DIRS})
    if(NOT SPLASH_SDL_LIBRARY_${name})
      message(FATAL_ERROR "pkg-config names lib${name}, but there is no static lib${name}.a")
    endif()
    list(APPEND splash_static_libraries ${SPLASH_SDL_LIBRARY_${name}})
  endforeach()
  set(splash_sdl_found_by "pkg-config --static")
else()
  find_package(SDL 1.2 REQUIRED)
  find_package(SDL_image 1.2 REQUIRED)
  target_include_directories(splash_sdl SYSTEM INTERFACE ${SDL_IMAGE_INCLUDE_DIRS} ${SDL_INCLUDE_DIRS})
  set(splash_sdl_found_by "FindSDL and FindSDL_image")
  if(SPLASH_STATIC)
    set(splash_static_libraries ${SDL_IMAGE_LIBRARIES} ${SDL_LIBRARIES})
  else()
    target_link_libraries(splash_sdl INTERFACE ${SDL_IMAGE_LIBRARIES} ${SDL_LIBRARIES})
  endif()
endif()

if(SPLASH_STATIC)
  foreach(name IN LISTS SPLASH_IMAGE_LIBRARIES)
    find_library(SPLASH_IMAGE_LIBRARY_${name} NAMES ${name})
    if(SPLASH_IMAGE_LIBRARY_${name})
      list(APPEND splash_static_libraries ${SPLASH_IMAGE_LIBRARY_${name}})
    endif()
  endforeach()
  # One group that the linker reads until nothing is left unresolved, so the
  # order in which the libraries are found does not matter.
  list(REMOVE_DUPLICATES splash_static_libraries)
  string(REPLACE ";" "," splash_static_group "${splash_static_libraries}")
  target_link_libraries(splash_sdl INTERFACE "$<LINK_GROUP:RESCAN,${splash_static_group}>")
  target_link_options(splash_sdl INTERFACE -static)
endif()

message(STATUS "SDL 1.2 and SDL_image 1.2: through ${splash_sdl_found_by}")
