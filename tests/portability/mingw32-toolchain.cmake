# CMake toolchain for 32-bit Windows with Debian's MinGW-w64 cross compiler
# (g++-mingw-w64-i686), used by mingw32.sh. The posix-threads variant is chosen: the
# win32 one of this compiler version has no std::thread or std::mutex, which the
# tests use.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# A self-contained program: no libgcc or libstdc++ DLL has to travel with it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
