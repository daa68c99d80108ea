# vek_windows_client_check: compiles and links the application library's
# Windows transport and the minimal example application into a Windows
# executable with the mingw-w64 cross compiler. It cannot run here; the
# build proves the library is plain Win32 C that a Windows toolchain takes.
# Not part of ALL: `cmake --build <dir> --target vek_windows_client_check`.

find_program(VEK_MINGW_CC x86_64-w64-mingw32-gcc
  DOC "mingw-w64 C compiler for the Windows build of the application library")

if(NOT VEK_MINGW_CC)
  add_custom_target(vek_windows_client_check
    COMMAND ${CMAKE_COMMAND} -E echo "vek_windows_client_check: ERROR: x86_64-w64-mingw32-gcc not found (Debian package gcc-mingw-w64-x86-64-win32; run scripts/setup.sh)"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
  return()
endif()

set(_vek_wcl_sources
  ${PROJECT_SOURCE_DIR}/client/vek_client.c
  ${PROJECT_SOURCE_DIR}/client/transport_windows.c
  ${PROJECT_SOURCE_DIR}/client/transport_absent.c
  ${PROJECT_SOURCE_DIR}/examples/minimal_client.c)
set(_vek_wcl_exe "${CMAKE_BINARY_DIR}/windows_client/minimal_client.exe")
add_custom_command(
  OUTPUT "${_vek_wcl_exe}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/windows_client"
  COMMAND ${VEK_MINGW_CC} -std=c99 -Wall -Wextra -Werror -O2
          -I${PROJECT_SOURCE_DIR} ${_vek_wcl_sources} -o "${_vek_wcl_exe}"
  DEPENDS ${_vek_wcl_sources}
          ${PROJECT_SOURCE_DIR}/public/vek_client.h ${PROJECT_SOURCE_DIR}/public/public.h
          ${PROJECT_SOURCE_DIR}/client/transport.h
  COMMENT "Windows build of the application library: minimal_client.exe"
  VERBATIM)
add_custom_target(vek_windows_client_check DEPENDS "${_vek_wcl_exe}")
