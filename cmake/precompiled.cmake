include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)

# Precompiled headers for the host targets: the test framework's, the JSON
# library's, the command-line library's and the benchmark library's headers
# are large and parsed again in every source that includes them. A target
# with at least two sources that include one of them parses it once, into a
# precompiled header of its own (made with exactly that target's flags).
# The driver folders are left alone: their sources include none of these,
# and the code that ships is compiled as the kernel-mode check compiles it.
# Debug builds only (the tests' builds): an optimised build compiles as it
# always did (g++ 12 at -O3 reports a false string overflow inside the
# library's headers when they come precompiled). VEK_PCH=OFF builds without.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(_vek_pch_default ON)
else()
  set(_vek_pch_default OFF)
endif()
option(VEK_PCH "Precompiled library headers in the host targets" ${_vek_pch_default})

set(VEK_PCH_CANDIDATES gtest/gtest.h gmock/gmock.h nlohmann/json.hpp CLI/CLI.hpp benchmark/benchmark.h)
set(VEK_PCH_SKIPPED_FOLDERS driver board events control digitizer)

function(_vek_pch_target target)
  get_target_property(_type ${target} TYPE)
  if(NOT _type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$")
    return()
  endif()
  get_target_property(_dir ${target} SOURCE_DIR)
  get_target_property(_sources ${target} SOURCES)
  set(_headers)
  foreach(_h IN LISTS VEK_PCH_CANDIDATES)
    set(_users 0)
    foreach(_s IN LISTS _sources)
      if(NOT _s MATCHES "\\.cpp$")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH _s BASE_DIRECTORY ${_dir} OUTPUT_VARIABLE _path)
      if(NOT EXISTS ${_path})
        continue()
      endif()
      file(STRINGS ${_path} _hits REGEX "^#include <${_h}>")
      if(_hits)
        math(EXPR _users "${_users} + 1")
      endif()
    endforeach()
    if(_users GREATER_EQUAL 2)
      list(APPEND _headers "$<$<COMPILE_LANGUAGE:CXX>:<${_h}>>")
    endif()
  endforeach()
  if(_headers)
    target_precompile_headers(${target} PRIVATE ${_headers})
  endif()
endfunction()

# vek_precompiled_headers(dir): every target defined in dir and below.
function(vek_precompiled_headers dir)
  if(NOT VEK_PCH)
    return()
  endif()
  vek_targets_below(${dir} _targets)
  foreach(_t IN LISTS _targets)
    get_target_property(_dir ${_t} SOURCE_DIR)
    cmake_path(RELATIVE_PATH _dir BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE _rel)
    set(_skipped OFF)
    foreach(_skip IN LISTS VEK_PCH_SKIPPED_FOLDERS)
      if(_rel STREQUAL _skip OR _rel MATCHES "^${_skip}/")
        set(_skipped ON)
      endif()
    endforeach()
    if(NOT _skipped)
      _vek_pch_target(${_t})
    endif()
  endforeach()
endfunction()
