# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 compilers.
#
#   cmake -S . -B build/windows \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DQUORVEL_WINDOWS_PREFIX="$(scripts/setup-windows | tail -n 1)"
#
# QUORVEL_WINDOWS_PREFIX (cache or environment variable) is the folder of the
# Windows builds of the dependencies that scripts/setup-windows makes. Only it
# and the MinGW-w64 system folder are searched for libraries, headers, CMake
# packages and pkg-config files, so nothing of the build machine's own
# libraries can leak into the Windows build.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUORVEL_MINGW_TRIPLET x86_64-w64-mingw32)
set(QUORVEL_MINGW_ROOT /usr/${QUORVEL_MINGW_TRIPLET})

# The posix threading model: GCC 12's std::thread and std::mutex need it.
set(CMAKE_C_COMPILER ${QUORVEL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUORVEL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QUORVEL_MINGW_TRIPLET}-windres)

if(NOT QUORVEL_WINDOWS_PREFIX AND DEFINED ENV{QUORVEL_WINDOWS_PREFIX})
  set(QUORVEL_WINDOWS_PREFIX "$ENV{QUORVEL_WINDOWS_PREFIX}" CACHE PATH
      "Windows builds of the dependencies (made by scripts/setup-windows)")
endif()
# try_compile projects read this file again: hand them the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVEL_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH ${QUORVEL_WINDOWS_PREFIX} ${QUORVEL_MINGW_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg_check_modules must see the Windows .pc files and none of the host's.
if(QUORVEL_WINDOWS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${QUORVEL_WINDOWS_PREFIX}/lib/pkgconfig")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "${QUORVEL_MINGW_ROOT}/lib/pkgconfig")
endif()
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
# Every library in the prefix is static: pkg_check_modules' imported targets
# need the private dependencies (Libs.private, Requires.private) as well.
set(PKG_CONFIG_ARGN --static CACHE STRING "Arguments to supply to pkg-config")
