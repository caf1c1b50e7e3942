# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads).
# Used by `make windows`: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TAVILON_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TAVILON_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAVILON_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TAVILON_MINGW}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TAVILON_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One .exe that needs no DLL beside it: the C and C++ runtimes and winpthread
# are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")

# Tests run their Windows programs under wine.
find_program(TAVILON_WINE NAMES wine wine64)
if(TAVILON_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVILON_WINE})
endif()
