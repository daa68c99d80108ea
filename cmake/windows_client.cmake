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

# vek-monitor for Windows: the same sources on the library's Windows
# transport, without the plot (no cairo for mingw-w64 here) and without the
# ground truth (the scenario library is the simulator's). CLI11 and
# nlohmann-json are header-only: the cross compiler gets their directories
# alone, through links, never the host's whole /usr/include.
find_program(VEK_MINGW_CXX x86_64-w64-mingw32-g++
  DOC "mingw-w64 C++ compiler for the Windows build of vek-monitor")
find_path(VEK_CLI11_INCLUDE CLI/CLI.hpp)
find_path(VEK_NLOHMANN_INCLUDE nlohmann/json.hpp)
if(VEK_MINGW_CXX AND VEK_CLI11_INCLUDE AND VEK_NLOHMANN_INCLUDE)
  set(_vek_wmon_inc "${CMAKE_BINARY_DIR}/windows_client/include")
  file(MAKE_DIRECTORY "${_vek_wmon_inc}")
  file(CREATE_LINK "${VEK_CLI11_INCLUDE}/CLI" "${_vek_wmon_inc}/CLI" SYMBOLIC)
  file(CREATE_LINK "${VEK_NLOHMANN_INCLUDE}/nlohmann" "${_vek_wmon_inc}/nlohmann" SYMBOLIC)
  set(_vek_wmon_dir ${PROJECT_SOURCE_DIR}/tools/vek-monitor)
  set(_vek_wmon_cxx
    ${_vek_wmon_dir}/monitor.cpp ${_vek_wmon_dir}/analysis.cpp ${_vek_wmon_dir}/report.cpp
    ${_vek_wmon_dir}/sample_file.cpp ${_vek_wmon_dir}/truth.cpp ${_vek_wmon_dir}/plot.cpp
    ${_vek_wmon_dir}/cli.cpp ${_vek_wmon_dir}/main.cpp)
  set(_vek_wmon_c
    ${PROJECT_SOURCE_DIR}/client/vek_client.c
    ${PROJECT_SOURCE_DIR}/client/transport_windows.c
    ${PROJECT_SOURCE_DIR}/client/transport_absent.c)
  set(_vek_wmon_exe "${CMAKE_BINARY_DIR}/windows_client/vek-monitor.exe")
  set(_vek_wmon_objs)
  foreach(_src ${_vek_wmon_c})
    get_filename_component(_name ${_src} NAME_WE)
    set(_obj "${CMAKE_BINARY_DIR}/windows_client/monitor_${_name}.o")
    add_custom_command(
      OUTPUT "${_obj}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/windows_client"
      COMMAND ${VEK_MINGW_CC} -std=c99 -Wall -Wextra -Werror -O2 -I${PROJECT_SOURCE_DIR} -c ${_src} -o "${_obj}"
      DEPENDS ${_src} ${PROJECT_SOURCE_DIR}/public/vek_client.h ${PROJECT_SOURCE_DIR}/client/transport.h
      VERBATIM)
    list(APPEND _vek_wmon_objs "${_obj}")
  endforeach()
  file(GLOB _vek_wmon_headers ${_vek_wmon_dir}/*.h)
  add_custom_command(
    OUTPUT "${_vek_wmon_exe}"
    COMMAND ${VEK_MINGW_CXX} -std=c++20 -Wall -Wextra -Werror -O1
            -I${PROJECT_SOURCE_DIR} -I${_vek_wmon_dir} -isystem ${_vek_wmon_inc}
            ${_vek_wmon_cxx} ${_vek_wmon_objs} -static -o "${_vek_wmon_exe}"
    DEPENDS ${_vek_wmon_cxx} ${_vek_wmon_objs} ${_vek_wmon_headers}
            ${PROJECT_SOURCE_DIR}/public/vek_client.h ${PROJECT_SOURCE_DIR}/public/public.h
    COMMENT "Windows build of vek-monitor: vek-monitor.exe (no plot, no scenarios)"
    VERBATIM)
  add_custom_target(vek_windows_monitor_check DEPENDS "${_vek_wmon_exe}")
else()
  add_custom_target(vek_windows_monitor_check
    COMMAND ${CMAKE_COMMAND} -E echo "vek_windows_monitor_check: ERROR: x86_64-w64-mingw32-g++, CLI11 or nlohmann-json not found (run scripts/setup.sh)"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
endif()
add_dependencies(vek_windows_client_check vek_windows_monitor_check)
