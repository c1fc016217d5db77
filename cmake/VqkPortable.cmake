# The self-contained Linux build (scripts/build-portable.sh, inside a Debian 11
# root): everything but the C library linked statically (libstdc++ and libgcc,
# Boost, log4cplus, ISA-L, zlib and OpenSSL 3), so that the files run on any
# x86-64 Linux with glibc 2.28 or later. OpenSSL, zlib, log4cplus and ISA-L
# come from the prefix that scripts/portable-deps.sh builds.

set(VQK_PORTABLE_DEPS "/opt/vqk-deps" CACHE PATH "Prefix of the static OpenSSL, zlib, log4cplus and ISA-L")
foreach(file include/openssl/ssl.h lib/libssl.a lib/libcrypto.a include/zlib.h lib/libz.a lib/liblog4cplus.a
             lib/pkgconfig/log4cplus.pc include/isa-l/crc.h lib/libisal.a)
  if(NOT EXISTS "${VQK_PORTABLE_DEPS}/${file}")
    message(FATAL_ERROR "VQK_PORTABLE_DEPS='${VQK_PORTABLE_DEPS}' lacks ${file}; see scripts/portable-deps.sh")
  endif()
endforeach()

list(APPEND CMAKE_PREFIX_PATH "${VQK_PORTABLE_DEPS}")
set(ENV{PKG_CONFIG_PATH} "${VQK_PORTABLE_DEPS}/lib/pkgconfig")
set(OPENSSL_ROOT_DIR "${VQK_PORTABLE_DEPS}")
set(OPENSSL_USE_STATIC_LIBS ON)
set(Boost_USE_STATIC_LIBS ON)
# Every library found by name is a static archive (zlib, ISA-L, log4cplus).
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

add_link_options(-static-libstdc++ -static-libgcc)
# No path of the build root in what ships: source paths are recorded
# relative to the source tree (__FILE__ in log lines and assertions).
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)
# libstdc++'s timed waits without glibc 2.30's functions: the header is read
# after the C++ library's configuration and takes back what it found.
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include bits/c++config.h>"
                    "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${CMAKE_CURRENT_LIST_DIR}/portable_libstdcxx_waits.h>")
