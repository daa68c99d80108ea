# Unity builds for the host libraries and tools: the sources of a target
# compiled a few at a time as one translation unit, so that the standard
# library's and the other libraries' headers are parsed once per batch
# instead of once per source. VEK_UNITY=ON (the presets CI builds set it).
#
# Only the folders below: the driver folders are compiled one source at a
# time, as the kernel-mode check compiles them, and the test and benchmark
# sources share helper names in their anonymous namespaces (kMs, hex, ...),
# which one translation unit cannot hold twice.
#
# A source left out is compiled alone: a class of a named namespace there
# holds members of types from its own anonymous namespace, which g++ accepts
# only in the main file (-Wsubobject-linkage).
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)

option(VEK_UNITY "Unity builds of the host libraries and tools" OFF)

set(VEK_UNITY_FOLDERS platform sim client tools windows)
set(VEK_UNITY_SKIPPED_SOURCES
  sim/board/board_model.cpp
  tools/console/console.cpp
  tools/server/server.cpp)

function(_vek_unity_target target)
  get_target_property(_type ${target} TYPE)
  if(NOT _type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$")
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
  get_target_property(_dir ${target} SOURCE_DIR)
  get_target_property(_sources ${target} SOURCES)
  foreach(_s IN LISTS _sources)
    cmake_path(ABSOLUTE_PATH _s BASE_DIRECTORY ${_dir} OUTPUT_VARIABLE _path)
    cmake_path(RELATIVE_PATH _path BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE _rel)
    if(_rel IN_LIST VEK_UNITY_SKIPPED_SOURCES)
      set_source_files_properties(${_path} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# vek_unity_builds(): every target defined in the folders above.
function(vek_unity_builds)
  if(NOT VEK_UNITY)
    return()
  endif()
  foreach(_folder IN LISTS VEK_UNITY_FOLDERS)
    vek_targets_below(${PROJECT_SOURCE_DIR}/${_folder} _targets)
    foreach(_t IN LISTS _targets)
      _vek_unity_target(${_t})
    endforeach()
  endforeach()
endfunction()
