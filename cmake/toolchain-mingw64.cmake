# Cross build of the client-side tools (the application library, vekctl,
# vek-infcheck, vek-monitor) for 64-bit Windows with Debian's mingw-w64
# (packages g++-mingw-w64-x86-64 and mingw-w64-x86-64-dev). The project
# that builds them is windows/tools (the rest of the tree is Linux-only):
#
#   cmake -S windows/tools -B build/windows-tools -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
#   cmake --build build/windows-tools
#
# or, from a configured main build, the target vek_windows_tools.
#
# The -posix compilers: their C++ runtime has std::thread and std::mutex
# (the -win32 ones, Debian's default, do not). Programs link the C and C++
# runtimes statically, so a .exe runs on a machine without mingw's DLLs.
# The driver is not built this way: it is the WDK's (windows/vek.vcxproj);
# vek_windows_check compiles its sources for kernel mode on its own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VEK_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${VEK_MINGW_TRIPLE}-gcc-posix ${VEK_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${VEK_MINGW_TRIPLE}-g++-posix ${VEK_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${VEK_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VEK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
