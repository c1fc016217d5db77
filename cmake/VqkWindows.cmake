# Dependencies and settings of the Windows cross build: static OpenSSL 3 and
# zlib from the prefix that scripts/build-windows-deps.sh builds, Boost's
# header-only parts through the same prefix, the C++ runtime and winpthreads
# linked statically, and test programs run under Wine.

set(VQK_WINDOWS_DEPS "" CACHE PATH "Prefix of the Windows dependencies (printed by scripts/build-windows-deps.sh)")
foreach(file include/openssl/ssl.h include/zlib.h include/boost/version.hpp lib/libssl.a lib/libcrypto.a lib/libz.a)
  if(NOT EXISTS "${VQK_WINDOWS_DEPS}/${file}")
    message(FATAL_ERROR "VQK_WINDOWS_DEPS='${VQK_WINDOWS_DEPS}' lacks ${file}; run scripts/build-windows-deps.sh")
  endif()
endforeach()

# Windows 10 API level; lean windows.h, without the min and max macros.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
# Nothing beside Windows' own DLLs is needed at run time.
add_link_options(-static)

find_package(Threads REQUIRED)

add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION "${VQK_WINDOWS_DEPS}/lib/libcrypto.a"
  INTERFACE_INCLUDE_DIRECTORIES "${VQK_WINDOWS_DEPS}/include"
  INTERFACE_LINK_LIBRARIES "ws2_32;gdi32;crypt32;Threads::Threads")
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION "${VQK_WINDOWS_DEPS}/lib/libssl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${VQK_WINDOWS_DEPS}/include"
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
add_library(ZLIB::ZLIB STATIC IMPORTED)
set_target_properties(ZLIB::ZLIB PROPERTIES
  IMPORTED_LOCATION "${VQK_WINDOWS_DEPS}/lib/libz.a"
  INTERFACE_INCLUDE_DIRECTORIES "${VQK_WINDOWS_DEPS}/include")

# Boost is used header-only here (Asio, Beast, Interprocess, ...); Asio needs
# the Winsock libraries.
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${VQK_WINDOWS_DEPS}/include"
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
add_library(Boost::system INTERFACE IMPORTED)
set_target_properties(Boost::system PROPERTIES INTERFACE_LINK_LIBRARIES Boost::headers)

# The test programs of the layers ported so far, run under Wine.
set(VQK_WINDOWS_TESTS
  tracing_test hex_test openssl_setup_test
  big_endian_data_encode_test utf8_convert_test hessian_scalars_test hessian_text_test hessian_messages_test
  hessian_truncation_test
  call_dispatcher_test stream_frame_test tls_system_store_test hessian_client_api_obj_test
  binary_call_checksums_test sbt_records_test sbt_backup_channel_cln_test sbt_restore_channel_cln_test
  sbt_access_cln_test private_api_cln_test
  inifile_test passwordenc_test)

if(VQK_BUILD_TESTS)
  # GoogleTest from Debian's sources, built with this compiler.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # Test programs run under Wine in a private prefix inside the build tree.
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_SOURCE_DIR}/scripts/wine-run.sh;${CMAKE_BINARY_DIR}/wineprefix")
endif()
