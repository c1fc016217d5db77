# The zip of the Windows files, made by CPack's ZIP generator
# (scripts/build-windows.sh): the library, vqk_host.exe, vqktest.exe and
# vqk_password_tool.exe side by side, with a sample session configuration,
# the licence (Apache-2.0) and the copyright notice, which also names the
# libraries linked in.
configure_file(${CMAKE_CURRENT_LIST_DIR}/vqk-ora-sbt-windows.conf.in
               ${CMAKE_BINARY_DIR}/packaging/orcl.conf.sample @ONLY NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_BINARY_DIR}/packaging/orcl.conf.sample ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright-static DESTINATION . RENAME copyright)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME vqk_ora_sbt_Windows_64)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME vqk_ora_sbt_Windows_64-${PROJECT_VERSION})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# Without the debugging information the files are a tenth of the size.
set(CPACK_STRIP_FILES ON)
include(CPack)
