# vek_windows_tools: the client-side tools cross-built for 64-bit Windows
# (windows/tools with cmake/toolchain-mingw64.cmake): the application
# library, minimal_client.exe, vekctl.exe, vek-infcheck.exe and, where its
# sources provide the hook, vek-monitor.exe, into <build>/windows_tools.
# They cannot run here. Not part of ALL: `cmake --build --preset default
# --target vek_windows_tools`; .ci/run builds it.
find_program(VEK_MINGW_CXX NAMES x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++
  DOC "mingw-w64 C++ compiler for the Windows build of the client-side tools")

if(NOT VEK_MINGW_CXX)
  add_custom_target(vek_windows_tools
    COMMAND ${CMAKE_COMMAND} -E echo "vek_windows_tools: ERROR: x86_64-w64-mingw32-g++ not found (Debian package g++-mingw-w64-x86-64-posix; run scripts/setup.sh)"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
  return()
endif()

set(_vek_wt_dir "${CMAKE_BINARY_DIR}/windows_tools")
add_custom_target(vek_windows_tools
  COMMAND ${CMAKE_COMMAND} -S "${PROJECT_SOURCE_DIR}/windows/tools" -B "${_vek_wt_dir}" -G Ninja
          "-DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchain-mingw64.cmake"
          -DCMAKE_BUILD_TYPE=Release
          # The same host sources as the unity build of the host tools.
          -DCMAKE_UNITY_BUILD=$<BOOL:${VEK_UNITY}>
  COMMAND ${CMAKE_COMMAND} --build "${_vek_wt_dir}"
  COMMENT "Windows build of the client-side tools (mingw-w64): ${_vek_wt_dir}"
  VERBATIM USES_TERMINAL)
