# Cross build for 64-bit Windows with Debian's mingw-w64 compilers of the
# POSIX thread model (std::thread and std::mutex work on winpthreads).
# Use: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VQK_MINGW_TARGET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VQK_MINGW_TARGET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VQK_MINGW_TARGET}-g++-posix)
set(CMAKE_RC_COMPILER ${VQK_MINGW_TARGET}-windres)

# Libraries and headers come from the mingw sysroot (and the prefixes the
# project adds), never from the build machine's /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${VQK_MINGW_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
