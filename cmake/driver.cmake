# The driver is kernel-style C++: no exceptions, no RTTI, no standard library.
# It sees only the platform seam (platform/include), the freestanding headers
# of the compiler, the public header and its own folders.
set(VEK_DRIVER_DIRS driver board events control digitizer)

# One language standard for the driver wherever it is compiled: the host
# build (vek_driver) and the Windows kernel-mode check. C++17 is what a WDK
# build of kernel-mode C++ is commonly held to.
set(VEK_DRIVER_CXX_STANDARD 17)

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-resource-dir
                  OUTPUT_VARIABLE _vek_resource OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(VEK_FREESTANDING_INCLUDE "${_vek_resource}/include")
else()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                  OUTPUT_VARIABLE VEK_FREESTANDING_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

set(VEK_DRIVER_COMPILE_OPTIONS
  -fno-exceptions -fno-rtti -ffreestanding -fshort-wchar
  -fno-threadsafe-statics -fasynchronous-unwind-tables -nostdinc -nostdinc++
  "SHELL:-isystem ${VEK_FREESTANDING_INCLUDE}")
